#pragma once
// Where an upstream request goes and how long it may take.

#include <cstdint>
#include <optional>
#include <string>

namespace tarn_wick {

struct UpstreamTarget {
    std::string host;         // numeric socket address with its port
    std::uint8_t unit = 255;  // the unit identifier every request carries
    std::optional<std::uint32_t> time_limit_ms = std::nullopt;  // connect included; none: no limit
};

}  // namespace tarn_wick
