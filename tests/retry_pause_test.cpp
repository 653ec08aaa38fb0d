// The pause between tries at the server: short while the server is away, so that a fleet is back
// within seconds of its return, and growing over the whole step while it is busy, so that a
// server full of connections is not pressed by every box at once.
#include "replication/retry_pause.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(RetryPause, AServerAwayIsTriedWithinTheShortPauseAndABusyOneOverTheWholeStep) {
    tarn_wick::RetryPause pause(30s, 4s);
    std::vector<milliseconds> away, busy;
    for (int failure = 0; failure < 40; ++failure) away.push_back(pause.next_while_away());
    // The server back but full: the step that grew meanwhile spreads the boxes' tries.
    for (int failure = 0; failure < 40; ++failure) busy.push_back(pause.next());
    EXPECT_LE(std::ranges::max(away), 4s);
    EXPECT_GT(std::ranges::max(busy), 4s);
    EXPECT_LE(std::ranges::max(busy), 30s);

    pause.server_seen();
    EXPECT_EQ(pause.next_while_away(), 0ms) << "the first retry after the server was seen";
    EXPECT_LE(pause.next(), 1s) << "the step starts again from 1 s";
}

}  // namespace
