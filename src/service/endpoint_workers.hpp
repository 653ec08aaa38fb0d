#pragma once
// The run time's worker threads, one per core, all running one I/O context. A forwarded request
// blocks the worker that runs it, so an endpoint's next step runs on whichever worker is free:
// a line waits only while every worker is busy, and then the waiting lines are served in the
// order their requests came, however many lines there are.
//
// Lines whose every exchange is awaited (kept connections) block no thread, and run instead on
// an I/O context of their own with one thread, started when the first such line asks for it:
// there each wake-up of a line is handled by the thread that the system woke, with no hand-over
// to another worker.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <mutex>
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

    // Where the lines that block a worker are opened and their tasks run.
    asio::any_io_executor executor() { return context_.get_executor(); }

    // Where the lines that never block are opened and their tasks run, and their kept
    // connections' turns. Throws std::system_error when its thread cannot be created.
    asio::any_io_executor awaiting_executor();

  private:
    void stop();

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> running_{context_.get_executor()};
    std::vector<std::thread> threads_;

    asio::io_context awaiting_{1};
    asio::executor_work_guard<asio::io_context::executor_type> awaiting_running_{
        awaiting_.get_executor()};
    std::once_flag awaiting_started_;
};

// One worker per processor core.
unsigned default_worker_count();

}  // namespace tarn_wick
