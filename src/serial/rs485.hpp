#pragma once
// The kernel's RS-485 mode of a serial line: it drives RTS to turn the line driver on while
// sending and off after, with the delays asked for around each transmission.

#include <linux/serial.h>

#include <cstdint>
#include <system_error>

namespace tarn_wick {

struct Rs485Mode {
    bool rts_active_low = false;  // RTS low while sending, high after
    std::uint32_t delay_before_send_ms = 0;
    std::uint32_t delay_after_send_ms = 0;
    bool operator==(const Rs485Mode&) const = default;
};

// What TIOCSRS485 is given. Pure.
serial_rs485 kernel_rs485(const Rs485Mode& mode);

// Puts the open line `fd` in RS-485 mode. A device without that mode refuses with an error that
// says so; it still compares equal to its errno's std::errc.
std::error_code enter_rs485_mode(int fd, const Rs485Mode& mode);

}  // namespace tarn_wick
