#pragma once
// Pseudo-terminals joined into one shared line, as an RS-485 bus joins its drops: what one drop
// sends, every other drop receives, and nobody hears its own bytes. With a baud rate, the bytes
// take their time on the wire: each reaches the other drops one character time (11 bits) after
// the one before it, as a receiving UART hands them over.

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "harness/raw_pty.hpp"

namespace tarn_wick::harness {

class BusRelay {
  public:
    // Throws std::runtime_error when the pseudo-terminals cannot be made. A baud rate of 0 passes
    // the bytes on as soon as they are read.
    explicit BusRelay(std::size_t drops, std::uint32_t baud_rate = 0);
    ~BusRelay();
    BusRelay(const BusRelay&) = delete;
    BusRelay& operator=(const BusRelay&) = delete;

    // The device path of drop `i`, for a master, a gateway or a slave to open.
    const std::string& drop(std::size_t i) const { return drops_.at(i).path; }

  private:
    void relay();
    void pass_on(std::size_t from, const unsigned char* bytes, std::size_t count);

    std::vector<RawPty> drops_;
    std::uint32_t baud_rate_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace tarn_wick::harness
