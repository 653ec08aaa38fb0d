#pragma once
// One Modbus RTU server endpoint: the serving loop of an open serial line.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "gateway/forwarding_service.hpp"
#include "serial/serial_line.hpp"

namespace tarn_wick {

// Serves requests on `line` with `service` until its serving loop ends, then returns `name`
// unchanged. Ends abnormally (throws) only when a request cannot be forwarded at all. The line's
// traffic is counted in the service's counters. Without a kept connection, each request for the
// client is forwarded on a new connection while it blocks the worker that runs the endpoint; with
// one, on it in turn with its other users, while the endpoint waits for it without holding a
// worker: then the endpoint's executor must run one handler at a time (a strand, or a context run
// by one thread). A request for a routed unit goes the same way on its route's kept connection,
// or on a new connection.
asio::awaitable<std::string> serve_endpoint(SerialLine line, ForwardingService service,
                                            std::string name,
                                            std::shared_ptr<SharedConnection> shared = nullptr);

}  // namespace tarn_wick
