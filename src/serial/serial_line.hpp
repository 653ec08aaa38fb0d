#pragma once
// A serial line: its settings from the configuration, and opening it for exclusive use.

#include <asio/any_io_executor.hpp>
#include <asio/serial_port.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "config/records.hpp"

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

// An open serial line held for exclusive use; the claim ends when it closes or the process ends.
class SerialLine {
  public:
    explicit SerialLine(asio::serial_port port) : port_(std::move(port)) {}
    asio::serial_port& port() { return port_; }

  private:
    asio::serial_port port_;
};

std::expected<SerialLine, std::error_code> open_serial_line(asio::any_io_executor executor,
                                                            const SerialLineSettings& settings);

}  // namespace tarn_wick
