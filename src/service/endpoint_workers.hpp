#pragma once
// The run time's worker threads, one per core, each running an I/O context of its own. An
// endpoint's line and task are placed on one worker for the task's life, so that every completion
// of the line runs on the thread that received it: no request moves between threads, and no
// other worker wakes for it.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tarn_wick {

class EndpointWorkers {
  public:
    // Starts `threads` workers (at least one). Throws std::system_error when a thread cannot
    // be created.
    explicit EndpointWorkers(unsigned threads);
    ~EndpointWorkers();
    EndpointWorkers(const EndpointWorkers&) = delete;
    EndpointWorkers& operator=(const EndpointWorkers&) = delete;

    // One endpoint's place on a worker: it counts there until the seat is destroyed.
    class Seat {
      public:
        Seat(Seat&& other) noexcept;
        Seat& operator=(Seat&&) = delete;
        ~Seat();
        asio::any_io_executor executor() const { return executor_; }

      private:
        friend class EndpointWorkers;
        Seat(asio::any_io_executor executor, std::atomic<int>& endpoints);
        asio::any_io_executor executor_;
        std::atomic<int>* endpoints_;
    };

    // A seat on the worker that serves the fewest endpoints: with no more lines than workers,
    // every line has a worker of its own.
    Seat seat();

  private:
    void stop();

    struct Worker {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> running{context.get_executor()};
        std::atomic<int> endpoints{0};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers_;
};

// One worker per processor core.
unsigned default_worker_count();

}  // namespace tarn_wick
