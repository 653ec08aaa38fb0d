#pragma once
// Waiting for something another thread does, without guessing how long it takes.

#include <chrono>
#include <thread>

namespace tarn_wick::testing {

// Polls `done` until it holds or `limit` has passed; returns its last answer.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tarn_wick::testing
