#pragma once
// What the register logger has done since the process started: rows stored, and whether it has
// stopped and why, in a word. Written by the logger thread, read by the supervision loop.

#include <atomic>
#include <cstdint>

namespace tarn_wick {

class LoggerStatus {
  public:
    void row_stored() { rows_.fetch_add(1, std::memory_order_relaxed); }
    // `why` is a word with static storage, such as "locked".
    void stopped(const char* why) { stopped_why_.store(why, std::memory_order_release); }

    std::uint64_t rows_stored() const { return rows_.load(std::memory_order_relaxed); }
    // Null while the logger runs.
    const char* stopped_why() const { return stopped_why_.load(std::memory_order_acquire); }

  private:
    std::atomic<std::uint64_t> rows_{0};
    std::atomic<const char*> stopped_why_{nullptr};
};

}  // namespace tarn_wick
