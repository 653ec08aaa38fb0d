#pragma once
// The register logger's pause after each pass.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarn_wick {

// A pass in which every sample failed waits at least a second, twice as long after each further
// such pass up to 30 s, so that a device that is down is not hammered (at interval 0 the logger
// would spin and flood the log); one stored sample brings back the configured interval.
class PassPause {
  public:
    explicit PassPause(std::uint32_t interval) : interval_(interval) {}

    // The pause after a pass of `samples` samples of which `stored` were stored. Empty when the
    // logger has nothing to sample and no interval: it then waits for ever, at no cost.
    std::optional<std::chrono::seconds> after(std::size_t samples, std::size_t stored);

  private:
    const std::chrono::seconds interval_;
    std::chrono::seconds failing_{0};
};

}  // namespace tarn_wick
