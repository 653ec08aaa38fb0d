#include "upstream/kept_connection.hpp"

#include <chrono>

#include "modbus/function_names.hpp"
#include "upstream/exchange_result.hpp"

namespace tarn_wick {

namespace {

// A connection found closed, reset or broken before any byte of the request went out never
// carried it: the request goes out on a fresh one. Once bytes went out the device may have
// performed it: a read may be sent again, a write never, as it may start a motor, reset a
// totalizer or count a pulse a second time. Every other failure (the time limit, a wrong or
// malformed answer, the device's exception) came from a connection that worked, and is the
// request's own.
bool found_dead(const UpstreamFailure& failure, const UpstreamRequest& request) {
    return failure.kind == UpstreamFailureKind::closed_before_send ||
           (failure.kind == UpstreamFailureKind::closed_after_send && modbus::only_reads(request));
}

}  // namespace

// Timed from the first step to the last, a fresh connection and a second sending included.
asio::awaitable<UpstreamOutcome> KeptConnection::exchange(const UpstreamTarget& target,
                                                          const UpstreamRequest& request,
                                                          UpstreamDeadline deadline) {
    // Too late: its failure is being given already, so the device must never see it.
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
        co_return std::unexpected(unsent_after_deadline(target.host));
    const auto started = std::chrono::steady_clock::now();
    auto values = co_await exchange_in_time(target, request, deadline);
    if (target.counters)
        count_exchange(*target.counters, values, std::chrono::steady_clock::now() - started);
    co_return values;
}

asio::awaitable<UpstreamOutcome> KeptConnection::exchange_in_time(const UpstreamTarget& target,
                                                                  const UpstreamRequest& request,
                                                                  UpstreamDeadline deadline) {
    // Closed or reset while idle: seen before anything is sent, so the request goes out once.
    if (open_ && !open_->idle_and_open()) open_.reset();
    if (!open_) co_return co_await exchange_on_fresh(target, request, deadline);
    auto values = co_await exchange_on_open(target, request, deadline);
    if (values || !found_dead(values.error(), request)) co_return values;
    if (target.counters) add_to(target.counters->retries);
    co_return co_await exchange_on_fresh(target, request, deadline);
}

asio::awaitable<UpstreamOutcome> KeptConnection::exchange_on_fresh(const UpstreamTarget& target,
                                                                   const UpstreamRequest& request,
                                                                   UpstreamDeadline deadline) {
    auto connection = co_await UpstreamConnection::open(target.host, deadline, target.counters);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    open_.emplace(std::move(*connection));
    co_return co_await exchange_on_open(target, request, deadline);
}

// After a failure the connection is in no known state: closed, so that a late answer can never
// be taken for a later request.
asio::awaitable<UpstreamOutcome> KeptConnection::exchange_on_open(const UpstreamTarget& target,
                                                                  const UpstreamRequest& request,
                                                                  UpstreamDeadline deadline) {
    auto values = co_await open_->exchange(request, target.unit, deadline);
    if (!values) open_.reset();
    co_return values;
}

}  // namespace tarn_wick
