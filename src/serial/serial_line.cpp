#include "serial/serial_line.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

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

// Exclusive use as serial programs agree on it (picocom, pyserial's exclusive=True): a lock on the
// device that the kernel drops when the process ends, however it ends.
std::error_code lock(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EWOULDBLOCK) return {EBUSY, std::system_category()};
    return last_error();
}

// Unix 98 pseudo-terminal slaves, and the legacy BSD ones.
bool is_pseudo_terminal(int fd) {
    struct stat device {};
    if (::fstat(fd, &device) != 0) return false;
    const unsigned kind = major(device.st_rdev);
    return (kind >= 136 && kind <= 143) || kind == 3;
}

// On a real tty the kernel's exclusive flag also shuts out programs that take no lock; it ends
// with the tty's last close. A pseudo-terminal keeps it while the other side (socat, a bridge) is
// open, which would shut the next start out, so there the lock alone holds the line.
std::error_code claim(int fd) {
    if (auto refused = lock(fd)) return refused;
    if (!is_pseudo_terminal(fd) && ::ioctl(fd, TIOCEXCL) != 0) return last_error();
    return {};
}

// The raw mode asio's open() sets, applied only once the line is ours: a refused opener leaves
// the settings of the process that holds the line as they are.
std::error_code make_raw(int fd) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) return last_error();
    ::cfmakeraw(&mode);
    mode.c_iflag |= IGNPAR;
    mode.c_cflag |= CREAD | CLOCAL;
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) return last_error();
    return {};
}

std::error_code configure(asio::serial_port& port, const SerialLineSettings& settings) {
    const int fd = port.native_handle();
    if (auto refused = claim(fd)) return refused;
    if (auto failed = make_raw(fd)) return failed;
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
    if (error) return as_system_error(error);
    return settings.rs485 ? enter_rs485_mode(fd, *settings.rs485) : std::error_code{};
}

std::optional<Rs485Mode> rs485_mode(const ModbusRTUServer& server) {
    if (!server.rs485) return std::nullopt;
    return Rs485Mode{.rts_active_low = server.rs485_rts_active_low,
                     .delay_before_send_ms = server.rs485_delay_before_send_ms,
                     .delay_after_send_ms = server.rs485_delay_after_send_ms};
}
}  // namespace

SerialLineSettings serial_line_settings(const ModbusRTUServer& server) {
    return {.device = server.port,
            .baud_rate = server.baudrate,
            .data_bits = data_bits(server.bytesize),
            .parity = parity(server.parity),
            .stop_bits = server.stopbits == 2 ? 2u : 1u,
            .rs485 = rs485_mode(server),
            .turnaround = {.echo = server.echo,
                           .reply_delay = std::chrono::milliseconds(server.reply_delay_ms)}};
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
    // Child processes must not inherit the line, nor its claim.
    const int fd = ::open(settings.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    asio::serial_port port(std::move(executor));
    std::error_code error;
    port.assign(fd, error);
    if (error) {
        ::close(fd);
        return std::unexpected(as_system_error(error));
    }
    SerialLine line(std::move(port), settings.turnaround);
    if (auto refused = configure(line.port(), settings)) return std::unexpected(refused);
    return line;
}

}  // namespace tarn_wick
