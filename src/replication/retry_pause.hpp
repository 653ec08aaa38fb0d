#pragma once
// The pause before the next try at the server after a failure, with full jitter: a random time
// between 0 and a step that starts at 1 s and doubles after each failure up to its longest, so
// that boxes that lost the server together come back spread over the step instead of all in the
// same second. Once the server has been seen working, the first retry after a failure goes at
// once and the step starts again from 1 s.

#include <chrono>
#include <random>

namespace tarn_wick {

class RetryPause {
  public:
    explicit RetryPause(std::chrono::milliseconds longest = std::chrono::seconds(30));

    // The pause after a failure.
    std::chrono::milliseconds next();
    // The server answered: the next failure is retried at once.
    void server_seen() { step_ = std::chrono::milliseconds(0); }

  private:
    const std::chrono::milliseconds longest_;
    std::chrono::milliseconds step_{std::chrono::seconds(1)};  // 0: retry at once
    std::mt19937_64 random_;
};

}  // namespace tarn_wick
