// Process entry: builds the run time and drives the main task on the main thread.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "startup/fatal.hpp"
#include "startup/supervisor.hpp"

namespace {
// The main task runs on the main thread; the endpoint tasks on one worker thread per core.
struct RunTime {
    asio::io_context main_context{1};
    asio::thread_pool workers{std::max(1u, std::thread::hardware_concurrency())};
};

std::unique_ptr<RunTime> build_run_time() {
    try {
        return std::make_unique<RunTime>();
    } catch (const std::exception& e) {
        tarn_wick::fatal_error(std::string("Failed building the Runtime: ") + e.what());
    }
}
}  // namespace

int main(int argc, char** argv) {
    // A write to a closed connection must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const auto run_time = build_run_time();
    std::exception_ptr failure;
    asio::co_spawn(
        run_time->main_context,
        tarn_wick::supervisor_main({argv, argv + argc}, run_time->workers.get_executor()),
        [&](std::exception_ptr e) { failure = e; });
    try {
        run_time->main_context.run();
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        tarn_wick::fatal_error(std::string("tarn-wick: ") + e.what());
    }
    return 0;
}
