/*
 * Remembers the latest answer and its time window; a frame that matches both is consumed as the
 * echo.
 */
#include "serial/own_echo.hpp"

#include <algorithm>

#include "modbus/rtu_silence.hpp"

namespace tarn_wick {

void OwnEcho::answered(std::span<const std::uint8_t> answer, Clock::time_point written,
                       Clock::time_point drained) {
    answer_.assign(answer.begin(), answer.end());
    written_ = written;
    latest_ = drained + modbus::time_on_wire(answer.size(), baud_rate_) +
              modbus::inter_frame_silence(baud_rate_);
}

bool OwnEcho::heard_back(std::span<const std::uint8_t> frame, Clock::time_point arrived) {
    if (answer_.empty() || arrived < written_ || arrived > latest_ ||
        !std::ranges::equal(frame, answer_))
        return false;
    // Forgotten once matched, so a second identical frame inside the window passes as a request.
    answer_.clear();
    return true;
}

}  // namespace tarn_wick
