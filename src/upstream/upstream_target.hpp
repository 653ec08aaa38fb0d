#pragma once
// Where an upstream request goes and how long it may take.

#include <cstdint>
#include <optional>
#include <string>

#include "upstream/upstream_counters.hpp"

namespace tarn_wick {

struct UpstreamTarget {
    std::string host;         // numeric socket address with its port
    std::uint8_t unit = 255;  // the unit identifier every request carries
    std::optional<std::uint32_t> time_limit_ms = std::nullopt;  // connect included; none: no limit
    // Where the exchange is counted: the device's counters, which outlive every exchange; none
    // for an exchange nobody counts (the check's own read).
    UpstreamCounters* counters = nullptr;
};

}  // namespace tarn_wick
