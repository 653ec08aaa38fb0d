#pragma once
// The HTTP endpoint of `[metrics]`: /metrics for Prometheus, / for a person.

#include <expected>
#include <memory>
#include <string>

#include "base/socket_address.hpp"
#include "http/http_server.hpp"
#include "metrics/observed.hpp"

namespace tarn_wick {

// Serves until the server is destroyed; the error is the system's.
std::expected<std::unique_ptr<HttpServer>, std::error_code> start_metrics_endpoint(
    const SocketAddress& listen, std::shared_ptr<const Observed> observed);

}  // namespace tarn_wick
