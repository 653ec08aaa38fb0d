#pragma once
// The register logger's pause after each pass.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarn_wick {

// The pause after a pass of `samples` samples of which `stored` were stored: the configured
// `interval`, whatever the pass gave, so that the logger resumes at its pace as soon as a device
// that was down is back. At interval 0 a pass in which every sample failed is followed by one
// second, so that such a device is tried at most once a second instead of being hammered and the
// log flooded. Empty when the logger has nothing to sample and no interval: it then waits for
// ever, at no cost.
std::optional<std::chrono::seconds> pause_after_pass(std::uint32_t interval, std::size_t samples,
                                                     std::size_t stored);

}  // namespace tarn_wick
