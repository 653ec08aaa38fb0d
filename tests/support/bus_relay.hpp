#pragma once
// Pseudo-terminals joined into one shared line, as an RS-485 bus joins its drops: what one drop
// sends, every other drop receives, and nobody hears its own bytes.

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "harness/raw_pty.hpp"

namespace tarn_wick::testing {

class BusRelay {
  public:
    // Throws std::runtime_error when the pseudo-terminals cannot be made.
    explicit BusRelay(std::size_t drops);
    ~BusRelay();
    BusRelay(const BusRelay&) = delete;
    BusRelay& operator=(const BusRelay&) = delete;

    // The device path of drop `i`, for a master, a gateway or a slave to open.
    const std::string& drop(std::size_t i) const { return drops_.at(i).path; }

  private:
    void relay();

    std::vector<harness::RawPty> drops_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace tarn_wick::testing
