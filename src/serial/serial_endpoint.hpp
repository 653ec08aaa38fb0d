#pragma once
// One Modbus RTU server endpoint: the serving loop of an open serial line.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "gateway/forwarding_service.hpp"
#include "serial/serial_line.hpp"

namespace tarn_wick {

// Serves requests on `line` until its serving loop ends, then returns `name` unchanged. Ends
// abnormally (throws) only when a request cannot be forwarded at all. The line's traffic is
// counted in `counters`.
asio::awaitable<std::string> serve_endpoint(SerialLine line, ServedUnit unit, std::string name,
                                            std::shared_ptr<EndpointCounters> counters);

// The same with a service of the caller's choice (its own configuration, for instance); the
// traffic is counted in the service's counters.
asio::awaitable<std::string> serve_endpoint(SerialLine line, ForwardingService service,
                                            std::string name);

}  // namespace tarn_wick
