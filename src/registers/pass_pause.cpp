#include "registers/pass_pause.hpp"

#include <algorithm>

namespace tarn_wick {

std::optional<std::chrono::seconds> PassPause::after(std::size_t samples, std::size_t stored) {
    if (samples == 0 && interval_.count() == 0) return std::nullopt;
    if (samples == 0 || stored > 0) {
        failing_ = std::chrono::seconds(0);
        return interval_;
    }
    failing_ = std::clamp(failing_ * 2, std::chrono::seconds(1), std::chrono::seconds(30));
    return std::max(interval_, failing_);
}

}  // namespace tarn_wick
