#include "serial/serial_line.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

namespace tarn_wick {

namespace {
unsigned data_bits(std::uint32_t bytesize) {
    return bytesize >= 5 && bytesize <= 7 ? bytesize : 8;
}

Parity parity(const std::string& text) {
    if (text == "Odd") return Parity::Odd;
    if (text == "Even") return Parity::Even;
    return Parity::None;
}

asio::serial_port_base::parity::type parity_option(Parity parity) {
    switch (parity) {
        case Parity::Odd:
            return asio::serial_port_base::parity::odd;
        case Parity::Even:
            return asio::serial_port_base::parity::even;
        case Parity::None:
            break;
    }
    return asio::serial_port_base::parity::none;
}

std::error_code last_error() {
    return {errno, std::system_category()};
}

// asio reports operating-system errors in a category of its own; callers compare with std::errc.
std::error_code as_system_error(std::error_code error) {
    if (error.category() == asio::error::get_system_category())
        return {error.value(), std::system_category()};
    return error;
}

std::error_code configure(asio::serial_port& port, const SerialLineSettings& settings) {
    const int fd = port.native_handle();
    // Child processes must not inherit the line, nor its exclusive claim.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return last_error();
    if (::ioctl(fd, TIOCEXCL) != 0) return last_error();
    std::error_code error;
    auto apply = [&](const auto& option) {
        if (!error) port.set_option(option, error);
    };
    using asio::serial_port_base;
    apply(serial_port_base::baud_rate(settings.baud_rate));
    apply(serial_port_base::character_size(settings.data_bits));
    apply(serial_port_base::parity(parity_option(settings.parity)));
    apply(serial_port_base::stop_bits(settings.stop_bits == 2 ? serial_port_base::stop_bits::two
                                                              : serial_port_base::stop_bits::one));
    apply(serial_port_base::flow_control(serial_port_base::flow_control::none));
    return as_system_error(error);
}
}  // namespace

SerialLineSettings serial_line_settings(const ModbusRTUServer& server) {
    return {.device = server.port,
            .baud_rate = server.baudrate,
            .data_bits = data_bits(server.bytesize),
            .parity = parity(server.parity),
            .stop_bits = server.stopbits == 2 ? 2u : 1u};
}

bool baud_rate_has_setting(std::uint32_t baud_rate) {
    // The same table that opening the line goes through, applied to settings of our own.
    termios settings{};
    std::error_code error;
    asio::serial_port_base::baud_rate(baud_rate).store(settings, error);
    return !error;
}

std::expected<SerialLine, std::error_code> open_serial_line(asio::any_io_executor executor,
                                                            const SerialLineSettings& settings) {
    asio::serial_port port(std::move(executor));
    std::error_code error;
    port.open(settings.device, error);
    if (error) return std::unexpected(as_system_error(error));
    SerialLine line(std::move(port));
    if (auto refused = configure(line.port(), settings)) return std::unexpected(refused);
    return line;
}

SerialLine& SerialLine::operator=(SerialLine&& other) {
    if (this != &other) {
        release();
        port_ = std::move(other.port_);
    }
    return *this;
}

SerialLine::~SerialLine() {
    release();
}

// A pseudo-terminal keeps its exclusive flag after the last close: clear it first, so that the
// line can be opened again.
void SerialLine::release() {
    if (!port_.is_open()) return;
    ::ioctl(port_.native_handle(), TIOCNXCL);
    std::error_code ignored;
    port_.close(ignored);
}

}  // namespace tarn_wick
