#pragma once
// Where an upstream request goes. How long it may take is its deadline, which its caller counts
// from when the request came (UpstreamDeadline).

#include <cstdint>
#include <string>

#include "upstream/upstream_counters.hpp"

namespace tarn_wick {

struct UpstreamTarget {
    std::string host;         // numeric socket address with its port
    std::uint8_t unit = 255;  // the unit identifier every request carries
    // Where the exchange is counted: the device's counters, which outlive every exchange; none
    // for an exchange nobody counts (the check's own read).
    UpstreamCounters* counters = nullptr;
};

}  // namespace tarn_wick
