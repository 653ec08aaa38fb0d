#pragma once
// One Modbus TCP transaction on the upstream device: over a connection of its own that is opened
// and closed on a worker thread made for it, or on a kept connection taken in turn. A live
// device's answer is waited for until the request's deadline (without one, for ever), while a
// device that has gone (power lost, cable cut) fails the exchange after about 30 s. A request
// whose deadline has passed before its exchange begins is not sent.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "upstream/shared_connection.hpp"
#include "upstream/upstream_connection.hpp"
#include "upstream/upstream_target.hpp"

namespace tarn_wick {

// Blocks for the whole exchange, on a new connection, which a worker thread runs to its end on
// `worker_context`: the caller lends it to this one worker, and to the next once this one has
// ended, never to two at once. Kept from one worker to the next, the context spares each request
// making and closing its reactor. A failure is also written as the worker's diagnostic line. A
// worker thread that cannot be created throws std::system_error "failed to spawn thread".
UpstreamOutcome upstream_exchange(const UpstreamTarget& target, UpstreamRequest request,
                                  UpstreamDeadline deadline, asio::io_context& worker_context);

// The same exchange on `shared`'s connection, after the exchanges that came before it (their
// time counts against `deadline`); the awaiting task holds no thread meanwhile. A failure is also
// written as a diagnostic line.
asio::awaitable<UpstreamOutcome> upstream_exchange(const UpstreamTarget& target,
                                                   const UpstreamRequest& request,
                                                   UpstreamDeadline deadline,
                                                   SharedConnection& shared);

// The same exchanges with unit 255 and no time limit, for callers that want a failure thrown
// (as UpstreamError, with the failure's description) and no worker thread.
struct UpstreamError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::uint16_t> upstream_read_holding(std::string host, std::uint16_t address,
                                                 std::uint16_t quantity);
void upstream_write_single(std::string host, std::uint16_t address, std::uint16_t value);
void upstream_write_multiple(std::string host, std::uint16_t address,
                             std::vector<std::uint16_t> values);

}  // namespace tarn_wick
