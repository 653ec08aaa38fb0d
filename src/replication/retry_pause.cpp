/*
 * Draws the random pauses between tries; busy and away failures advance one shared step, and each
 * object seeds its own generator.
 */
#include "replication/retry_pause.hpp"

#include <algorithm>

namespace tarn_wick {

RetryPause::RetryPause(std::chrono::milliseconds longest, std::chrono::milliseconds longest_away)
    : longest_(longest), longest_away_(longest_away), random_(std::random_device{}()) {}

std::chrono::milliseconds RetryPause::draw(std::chrono::milliseconds most) {
    using std::chrono::milliseconds;
    if (step_ == milliseconds(0)) {
        step_ = std::min(milliseconds(std::chrono::seconds(1)), longest_);
        return milliseconds(0);
    }
    // `most` caps this draw, not the step: at step_ 16 s and most 4 s, the pause is 0 to 4 s, yet
    // step_ still grows.
    std::uniform_int_distribution<milliseconds::rep> spread(0, std::min(step_, most).count());
    const milliseconds pause(spread(random_));
    step_ = std::min(step_ * 2, longest_);
    return pause;
}

}  // namespace tarn_wick
