#include "service/endpoint_workers.hpp"

#include <algorithm>

namespace tarn_wick {

EndpointWorkers::EndpointWorkers(unsigned threads) {
    try {
        for (unsigned i = 0; i < std::max(1u, threads); ++i)
            threads_.emplace_back([this] { context_.run(); });
    } catch (...) {
        stop();
        throw;
    }
}

EndpointWorkers::~EndpointWorkers() {
    stop();
}

void EndpointWorkers::stop() {
    context_.stop();
    for (auto& thread : threads_) thread.join();
}

unsigned default_worker_count() {
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tarn_wick
