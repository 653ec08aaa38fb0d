/*
 * Describes the metrics endpoint and finds out whether its address is free by listening on it for
 * a moment. The address decides the rest: one that is not loopback adds a warning, and one that
 * cannot be taken adds a problem.
 */
#include "check/metrics_section.hpp"

#include <fmt/format.h>

#include <system_error>

#include "http/http_server.hpp"

namespace tarn_wick {

namespace {

std::vector<std::string> metrics_warnings(const SocketAddress& listen) {
    if (is_loopback(listen)) return {};
    return {
        fmt::format("{} is not a loopback address: other hosts can reach the metrics and the "
                    "status page, which ask nobody for a password; listen on 127.0.0.1 or "
                    "[::1] and let Prometheus scrape through a tunnel or a proxy, or keep "
                    "the port behind a firewall",
                    socket_address_text(listen))};
}

// An address in use may well be the running gateway's own.
CheckOutcome listen_check(const SocketAddress& listen) {
    const std::string address = socket_address_text(listen);
    // Listens for real instead of looking the port up, so a missing permission or an address this
    // host lacks shows up as well. The server is a local, so the port is let go when the function
    // returns.
    auto server = HttpServer::start(listen, {});
    if (server)
        return passed(fmt::format("nothing else listens on {}: a run can take it", address));
    // An address in use gets an extra hint, since the check may run beside a working gateway, but
    // it still counts as a failed check.
    return failed(fmt::format(
        "{} cannot be listened on ({}){}: a run would stop with \"Failed to "
        "serve the metrics on {}\"",
        address, server.error().message(),
        server.error() == std::errc::address_in_use ? ", perhaps by a gateway that runs already"
                                                    : "",
        address));
}

}  // namespace

CheckSection metrics_section(const MetricsSettings& metrics) {
    const std::string address = socket_address_text(metrics.listen);
    return {"Metrics endpoint ([metrics])",
            {fmt::format("http://{}/metrics for Prometheus and http://{}/ for a browser; "
                         "read-only, without authentication",
                         address, address)},
            metrics_warnings(metrics.listen),
            {listen_check(metrics.listen)}};
}

}  // namespace tarn_wick
