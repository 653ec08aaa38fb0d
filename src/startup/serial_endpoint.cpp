// Placeholder until the RTU endpoint lands.
#include "startup/serial_endpoint.hpp"

namespace tarn_wick {

// Only the device comes from the server entry; the other fields keep their defaults, such as 8
// data bits and no parity.
SerialLineSettings serial_line_settings(const ModbusRTUServer& server) { return {.device = server.port}; }

SerialLine::~SerialLine() = default;

std::expected<SerialLine, std::error_code> open_serial_line(asio::any_io_executor, const SerialLineSettings&) {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
}

asio::awaitable<std::string> serve_endpoint(SerialLine, std::uint8_t, std::string name) { co_return name; }

}  // namespace tarn_wick
