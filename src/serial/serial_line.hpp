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

// Whether the system has a setting for `baud_rate`: without one, opening the line fails.
bool baud_rate_has_setting(std::uint32_t baud_rate);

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

}  // namespace tarn_wick
