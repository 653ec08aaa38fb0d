/*
 * Tests the interval first; at interval 0, five samples pause one second if none was stored,
 * otherwise not at all.
 */
#include "registers/pass_pause.hpp"

namespace tarn_wick {

std::optional<std::chrono::seconds> pause_after_pass(std::uint32_t interval, std::size_t samples,
                                                     std::size_t stored) {
    if (interval > 0) return std::chrono::seconds(interval);
    if (samples == 0) return std::nullopt;
    return std::chrono::seconds(stored == 0 ? 1 : 0);
}

}  // namespace tarn_wick
