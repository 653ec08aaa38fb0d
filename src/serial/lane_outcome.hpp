#pragma once
// A request's outcome from the upstream device, made on a lane's kept connection, and given at
// the request's deadline at the latest.

#include <asio/awaitable.hpp>

#include "gateway/forwarding_service.hpp"

namespace tarn_wick {

// The outcome of `call`, made on `lane`'s thread with its connection after the exchanges queued
// before it; meanwhile the awaiting task holds no worker. A call still queued when its deadline
// passes has `service`'s answer at the deadline then, and is never sent: its job, which owns all
// it uses, does nothing when its turn comes. An exchange under way ends by the same deadline and
// gives the outcome itself. Throws what `service` threw on the lane.
asio::awaitable<modbus::Outcome> outcome_on(ExchangeLane& lane, UpstreamCall call,
                                            const ForwardingService& service);

}  // namespace tarn_wick
