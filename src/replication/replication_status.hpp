#pragma once
// What the replication has done since the process started: rows sent to the server, rows that
// wait for it, and a word while something keeps it from sending. Written by the replication
// thread, read by the supervision loop.

#include <atomic>
#include <cstdint>

namespace tarn_wick {

class ReplicationStatus {
  public:
    void replicated(std::uint64_t rows) { replicated_.fetch_add(rows, std::memory_order_relaxed); }
    void waiting(std::uint64_t rows) { waiting_.store(rows, std::memory_order_relaxed); }
    // `why` is a word with static storage, such as "server away"; null once rows flow again.
    void held(const char* why) { held_why_.store(why, std::memory_order_release); }

    std::uint64_t rows_replicated() const { return replicated_.load(std::memory_order_relaxed); }
    std::uint64_t rows_waiting() const { return waiting_.load(std::memory_order_relaxed); }
    const char* held_why() const { return held_why_.load(std::memory_order_acquire); }

  private:
    std::atomic<std::uint64_t> replicated_{0};
    std::atomic<std::uint64_t> waiting_{0};
    std::atomic<const char*> held_why_{nullptr};
};

}  // namespace tarn_wick
