#pragma once
// What the register logger has done since the process started: rows stored, samples failed, and
// whether it has stopped and why, in a word. Written by the logger thread, read by the supervision
// loop and by the replication, which waits here for new rows and for the end of the pass that
// stores them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarn_wick {

class LoggerStatus {
  public:
    void row_stored() {
        {
            std::lock_guard lock(mutex_);
            rows_.fetch_add(1, std::memory_order_relaxed);
        }
        stored_.notify_all();
    }
    // A sample that brought no value: the device failed it, or could not be asked.
    void sample_failed() { failed_samples_.fetch_add(1, std::memory_order_relaxed); }
    // Every row of the pass just ended is stored: the replication sends a pass's rows together.
    void pass_ended() {
        {
            std::lock_guard lock(mutex_);
            rows_at_pass_end_ = rows_stored();
        }
        stored_.notify_all();
    }
    // `why` is a word with static storage, such as "locked".
    void stopped(const char* why) { stopped_why_.store(why, std::memory_order_release); }

    std::uint64_t rows_stored() const { return rows_.load(std::memory_order_relaxed); }
    std::uint64_t samples_failed() const { return failed_samples_.load(std::memory_order_relaxed); }
    // Null while the logger runs.
    const char* stopped_why() const { return stopped_why_.load(std::memory_order_acquire); }

    // Waits until more than `seen` rows are stored or `limit` has passed; gives the count then.
    std::uint64_t wait_for_more_than(std::uint64_t seen, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        stored_.wait_for(lock, limit, [&] { return rows_stored() > seen; });
        return rows_stored();
    }

    // Waits until the pass that has stored rows since the last one ended ends too, or `limit`
    // has passed; at once between passes.
    void wait_for_pass_end(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        stored_.wait_for(lock, limit, [&] { return rows_stored() == rows_at_pass_end_; });
    }

  private:
    std::atomic<std::uint64_t> rows_{0};
    std::atomic<std::uint64_t> failed_samples_{0};
    std::uint64_t rows_at_pass_end_ = 0;  // guarded by mutex_
    std::atomic<const char*> stopped_why_{nullptr};
    mutable std::mutex mutex_;
    mutable std::condition_variable stored_;
};

}  // namespace tarn_wick
