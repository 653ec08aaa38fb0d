#include "service/endpoint_workers.hpp"

#include <algorithm>
#include <utility>

namespace tarn_wick {

EndpointWorkers::EndpointWorkers(unsigned threads) {
    try {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) {
            workers_.push_back(std::make_unique<Worker>());
            workers_.back()->thread =
                std::thread([&context = workers_.back()->context] { context.run(); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

EndpointWorkers::~EndpointWorkers() {
    stop();
}

void EndpointWorkers::stop() {
    for (auto& worker : workers_) worker->context.stop();
    for (auto& worker : workers_)
        if (worker->thread.joinable()) worker->thread.join();
}

EndpointWorkers::Seat EndpointWorkers::seat() {
    const auto fewest = std::ranges::min_element(
        workers_, {}, [](const auto& worker) { return worker->endpoints.load(); });
    return Seat((*fewest)->context.get_executor(), (*fewest)->endpoints);
}

EndpointWorkers::Seat::Seat(asio::any_io_executor executor, std::atomic<int>& endpoints)
    : executor_(std::move(executor)), endpoints_(&endpoints) {
    ++*endpoints_;
}

EndpointWorkers::Seat::Seat(Seat&& other) noexcept
    : executor_(std::move(other.executor_)), endpoints_(std::exchange(other.endpoints_, nullptr)) {}

EndpointWorkers::Seat::~Seat() {
    if (endpoints_ != nullptr) --*endpoints_;
}

unsigned default_worker_count() {
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tarn_wick
