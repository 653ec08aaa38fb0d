// Process entry: builds the run time and drives the main task on the main thread.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <csignal>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "startup/fatal.hpp"
#include "startup/supervisor.hpp"

int main(int argc, char** argv) {
    // A write to a closed connection must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    try {
        asio::io_context main_context(1);
        asio::thread_pool workers(std::max(1u, std::thread::hardware_concurrency()));
        std::exception_ptr failure;
        asio::co_spawn(main_context, tarn_wick::supervisor_main(std::move(args), workers.get_executor()),
                       [&](std::exception_ptr e) { failure = e; });
        main_context.run();
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        tarn_wick::fatal_error(std::string("tarn-wick: ") + e.what());
    }
    return 0;
}
