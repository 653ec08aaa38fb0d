#pragma once
// The line's own answer heard back on a line whose `echo` is not set. An adapter that echoes
// hands every answer back, and the echo of a 0x06 answer is byte for byte its request: taken for
// one, the write would be performed again, answered again and heard again. A frame that repeats
// the last answer and is complete before a master could have sent it is that echo: a master
// hears the answer's last byte when it has left at the earliest, then needs the answer's own time
// on the wire to send the same bytes, and 3.5 characters of silence lie in between.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn_wick {

class OwnEcho {
  public:
    using Clock = std::chrono::steady_clock;

    explicit OwnEcho(std::uint32_t baud_rate) : baud_rate_(baud_rate) {}

    // `answer` was handed to the line at `written`, and its last byte had left by `drained`.
    void answered(std::span<const std::uint8_t> answer, Clock::time_point written,
                  Clock::time_point drained);

    // Whether `frame`, whose last byte was read at `arrived`, is the last answer heard back. An
    // answer is heard back once.
    bool heard_back(std::span<const std::uint8_t> frame, Clock::time_point arrived);

  private:
    std::uint32_t baud_rate_;
    std::vector<std::uint8_t> answer_;
    Clock::time_point written_, latest_;
};

}  // namespace tarn_wick
