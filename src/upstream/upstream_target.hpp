#pragma once
// Where an upstream request goes. How long it may take is its deadline, which its caller counts
// from when the request came (UpstreamDeadline).

#include <cstdint>
#include <string>

namespace tarn_wick {

struct UpstreamTarget {
    std::string host;         // numeric socket address with its port
    std::uint8_t unit = 255;  // the unit identifier every request carries
};

}  // namespace tarn_wick
