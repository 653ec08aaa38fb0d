#pragma once
// The pause before the next try at the server after a failure, with full jitter: a random time
// between 0 and a step that starts at 1 s and doubles after each failure up to its longest, so
// that boxes that lost the server together come back spread over the step instead of all in the
// same second. Once the server has been seen working, the first retry after a failure goes at
// once and the step starts again from 1 s.
//
// While the server is away (it does not answer, or a pool in front of it cannot reach it), the
// pause is never longer than a few seconds: a try then costs the server nothing and a pool one
// login, and the boxes are back within those seconds of the server's return. A server that is
// there but busy (no slot free, a conflict) gets the whole step, since each try costs it work.

#include <chrono>
#include <random>

namespace tarn_wick {

class RetryPause {
  public:
    RetryPause(std::chrono::milliseconds longest, std::chrono::milliseconds longest_away);

    // The pause after a failure of a busy server, or of anything but the server.
    std::chrono::milliseconds next() { return draw(longest_); }
    // The pause after a failure of a server that is away.
    std::chrono::milliseconds next_while_away() { return draw(longest_away_); }
    // The server answered: the next failure is retried at once.
    void server_seen() { step_ = std::chrono::milliseconds(0); }

  private:
    std::chrono::milliseconds draw(std::chrono::milliseconds most);

    const std::chrono::milliseconds longest_;
    const std::chrono::milliseconds longest_away_;
    std::chrono::milliseconds step_{std::chrono::seconds(1)};  // 0: retry at once
    std::mt19937_64 random_;
};

}  // namespace tarn_wick
