// Process entry: builds the run time and drives the main task on the main thread.

#include <fmt/core.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "service/endpoint_workers.hpp"
#include "service/supervisor_main.hpp"

namespace {

// The main task runs on the main thread's own context; the endpoint tasks on one thread per core.
struct Runtime {
    asio::io_context main{1};
    tarn_wick::EndpointWorkers workers{tarn_wick::default_worker_count()};
};

std::unique_ptr<Runtime> build_runtime() {
    try {
        return std::make_unique<Runtime>();
    } catch (const std::exception& e) {
        tarn_wick::fatal_error(fmt::format("Failed building the Runtime: {}", e.what()));
    }
}

void run_main_task(Runtime& runtime, std::vector<std::string> args) {
    std::exception_ptr failure;
    asio::co_spawn(runtime.main, tarn_wick::supervisor_main(std::move(args), runtime.workers),
                   [&failure](std::exception_ptr e) { failure = e; });
    runtime.main.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a closed connection must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const auto runtime = build_runtime();
    try {
        run_main_task(*runtime, {argv, argv + argc});
    } catch (const std::exception& e) {
        tarn_wick::fatal_error(fmt::format("tarn-wick: {}", e.what()));
    }
    return 0;
}
