#pragma once
// A thread of its own that holds one kept upstream connection and runs the exchanges given to
// it on that connection, one at a time, in the order they came. A line's lane lets the line wait
// for its device without holding a worker of the run time; one lane shared by every line and the
// logger makes them take turns on a device that accepts one client.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "upstream/kept_connection.hpp"

namespace tarn_wick {

class ExchangeLane {
  public:
    // Runs on the lane's thread with the lane's connection; it must not throw.
    using Job = std::move_only_function<void(KeptConnection&)>;

    // Starts the thread; no connection is opened until the first exchange needs one. Throws
    // std::system_error "failed to spawn thread" when the thread cannot be created.
    ExchangeLane();
    // Runs the jobs already given, then closes the connection and ends the thread.
    ~ExchangeLane();
    ExchangeLane(const ExchangeLane&) = delete;
    ExchangeLane& operator=(const ExchangeLane&) = delete;

    void submit(Job job);

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable given_;
    std::deque<Job> jobs_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace tarn_wick
