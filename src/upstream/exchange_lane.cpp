/*
 * Queues jobs from any thread and runs them in order on one thread, which alone touches the kept
 * connection. The mutex guards the queue and the ending flag.
 */
#include "upstream/exchange_lane.hpp"

#include <system_error>

namespace tarn_wick {

ExchangeLane::ExchangeLane() {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& failure) {
        throw std::system_error(failure.code(), "failed to spawn thread");
    }
}

ExchangeLane::~ExchangeLane() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    given_.notify_one();
    thread_.join();
}

void ExchangeLane::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    given_.notify_one();
}

void ExchangeLane::run() {
    KeptConnection connection;  // closed when the thread ends
    std::unique_lock lock(mutex_);
    for (;;) {
        given_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
        // Woken with nothing queued means ending; jobs still queued at that point are run first.
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // Released during the job, so that `submit` never waits for an exchange.
        lock.unlock();
        job(connection);
        lock.lock();
    }
}

}  // namespace tarn_wick
