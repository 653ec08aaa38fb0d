/*
 * Runs two I/O contexts on threads kept in one list, so that a single stop ends and joins them
 * all.
 */
#include "service/endpoint_workers.hpp"

#include <algorithm>

namespace tarn_wick {

EndpointWorkers::EndpointWorkers(unsigned threads) {
    try {
        for (unsigned i = 0; i < std::max(1u, threads); ++i)
            threads_.emplace_back([this] { context_.run(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a std::thread that
        // is still joinable terminates the process.
        stop();
        throw;
    }
}

EndpointWorkers::~EndpointWorkers() {
    stop();
}

asio::any_io_executor EndpointWorkers::awaiting_executor() {
    std::call_once(awaiting_started_,
                   [this] { threads_.emplace_back([this] { awaiting_.run(); }); });
    return awaiting_.get_executor();
}

void EndpointWorkers::stop() {
    // Both contexts must be stopped before the joins: their work guards keep run() from returning
    // by itself.
    context_.stop();
    awaiting_.stop();
    for (auto& thread : threads_) thread.join();
}

unsigned default_worker_count() {
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tarn_wick
