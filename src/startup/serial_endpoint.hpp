#pragma once
// One Modbus RTU server endpoint on a serial line: line settings, opening, and the serving loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/serial_port.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "config/records.hpp"
#include "gateway/forwarding_service.hpp"

namespace tarn_wick {

enum class Parity { None, Odd, Even };

struct SerialLineSettings {
    std::string device;
    std::uint32_t baud_rate = 0;
    unsigned data_bits = 8;
    Parity parity = Parity::None;
    unsigned stop_bits = 1;
    bool operator==(const SerialLineSettings&) const = default;
};

SerialLineSettings serial_line_settings(const ModbusRTUServer& server);

// An open serial line held for exclusive use; the exclusive claim is released when it closes.
class SerialLine {
  public:
    explicit SerialLine(asio::serial_port port) : port_(std::move(port)) {}
    SerialLine(SerialLine&&) = default;
    SerialLine& operator=(SerialLine&& other);
    ~SerialLine();
    asio::serial_port& port() { return port_; }

  private:
    void release();

    asio::serial_port port_;
};

std::expected<SerialLine, std::error_code> open_serial_line(asio::any_io_executor executor,
                                                            const SerialLineSettings& settings);

// Serves requests on `line` until its serving loop ends, then returns `name` unchanged. Ends
// abnormally (throws) only when a request cannot be forwarded at all.
asio::awaitable<std::string> serve_endpoint(SerialLine line, std::uint8_t id, std::string name);

// The same with a service of the caller's choice (its own configuration, for instance).
asio::awaitable<std::string> serve_endpoint(SerialLine line, ForwardingService service,
                                            std::string name);

}  // namespace tarn_wick
