#pragma once
// A serial line: its settings from the configuration, and opening it for exclusive use.

#include <asio/any_io_executor.hpp>
#include <asio/serial_port.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "config/records.hpp"
#include "serial/rs485.hpp"

namespace tarn_wick {

enum class Parity { None, Odd, Even };

// How the line behaves between a request and its answer: what a half-duplex bus may ask for.
struct Turnaround {
    bool echo = false;  // each answer comes back to us, and is read back and dropped
    std::chrono::milliseconds reply_delay{0};  // from the request's last byte to the answer
    bool operator==(const Turnaround&) const = default;
};

struct SerialLineSettings {
    std::string device;
    std::uint32_t baud_rate = 0;
    unsigned data_bits = 8;
    Parity parity = Parity::None;
    unsigned stop_bits = 1;
    std::optional<Rs485Mode> rs485{};  // none: the kernel's mode is left as the device has it
    Turnaround turnaround{};
    bool operator==(const SerialLineSettings&) const = default;
};

SerialLineSettings serial_line_settings(const ModbusRTUServer& server);

// Whether the system has a setting for `baud_rate`: without one, opening the line fails.
bool baud_rate_has_setting(std::uint32_t baud_rate);

// An open serial line held for exclusive use; the claim ends when it closes or the process ends.
class SerialLine {
  public:
    explicit SerialLine(asio::serial_port port, Turnaround turnaround = {})
        : port_(std::move(port)), turnaround_(turnaround) {}
    asio::serial_port& port() { return port_; }
    const Turnaround& turnaround() const { return turnaround_; }

  private:
    asio::serial_port port_;
    Turnaround turnaround_;
};

std::expected<SerialLine, std::error_code> open_serial_line(asio::any_io_executor executor,
                                                            const SerialLineSettings& settings);

}  // namespace tarn_wick
