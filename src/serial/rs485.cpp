/*
 * Translates the mode into the kernel's struct, hands it to the driver by ioctl, and reports a
 * refusal as the errno under a category with its own message.
 */
#include "serial/rs485.hpp"

#include <sys/ioctl.h>

#include <cerrno>
#include <string>

namespace tarn_wick {

namespace {
class Rs485Refusal : public std::error_category {
  public:
    const char* name() const noexcept override { return "rs485"; }
    std::string message(int error) const override {
        return "RS-485 mode is not supported by the device (" +
               std::system_category().message(error) + ")";
    }
    // Without this mapping, ENOTTY held here would not equal
    // std::errc::inappropriate_io_control_operation.
    std::error_condition default_error_condition(int error) const noexcept override {
        return std::generic_category().default_error_condition(error);
    }
};

const std::error_category& rs485_refusal() {
    // Error categories compare by address, so every error must share this one instance.
    static const Rs485Refusal category;
    return category;
}
}  // namespace

serial_rs485 kernel_rs485(const Rs485Mode& mode) {
    serial_rs485 settings{};
    // One RTS flag is set and the other left clear, which keeps RTS low in that phase.
    settings.flags = SER_RS485_ENABLED |
                     (mode.rts_active_low ? SER_RS485_RTS_AFTER_SEND : SER_RS485_RTS_ON_SEND);
    settings.delay_rts_before_send = mode.delay_before_send_ms;
    settings.delay_rts_after_send = mode.delay_after_send_ms;
    return settings;
}

std::error_code enter_rs485_mode(int fd, const Rs485Mode& mode) {
    serial_rs485 settings = kernel_rs485(mode);
    if (::ioctl(fd, TIOCSRS485, &settings) != 0) return {errno, rs485_refusal()};
    return {};
}

}  // namespace tarn_wick
