/*
 * Collects what the metrics endpoint shows into one shared object and starts the HTTP server on
 * it. Lines come from the configuration, joined by name to their counters; upstreams are the
 * client first, then the devices. The counters are handed over as shared pointers, so their owners
 * may go away before the server does.
 */
#include "service/metrics_start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/fatal.hpp"
#include "base/output.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "replication/connection_text.hpp"

namespace tarn_wick {

namespace {

// The codes a line forwards, each a labelled series of its own; with "all" that is 127 of them.
std::vector<std::uint8_t> function_list(const FunctionSet& functions) {
    std::vector<std::uint8_t> codes;
    // Codes come out in ascending order: a set with bits 16 and 3 gives {3, 16}.
    for (std::size_t code = 0; code < functions.size(); ++code)
        if (functions.test(code)) codes.push_back(static_cast<std::uint8_t>(code));
    return codes;
}

// Each line once, as the supervisor starts it: a second entry of the same name never runs.
std::vector<ObservedLine> observed_lines(const std::vector<ServerCfg>& servers,
                                         LineCounters& counters) {
    std::vector<ObservedLine> lines;
    for (const ServerCfg& entry : servers) {
        const auto* rtu = std::get_if<ModbusRTUServer>(&entry);
        // The null test must come first, as the search reads rtu->server. With entries named A, B,
        // A, the second A is skipped and the first one's settings are shown.
        if (rtu == nullptr || std::ranges::any_of(lines, [&](const ObservedLine& line) {
                return line.settings.server == rtu->server;
            }))
            continue;
        // of() makes the counters if the line has not started yet; a launcher using the same
        // LineCounters later gets this same object by name.
        lines.push_back({*rtu, function_list(rtu->functions), counters.of(rtu->server)});
    }
    return lines;
}

ObservedUpstream observed_client(const ClientCfg& client,
                                 std::shared_ptr<const UpstreamCounters> counters) {
    if (const auto* tcp = std::get_if<ModbusTCPClient>(&client))
        return {"client", tcp->host, tcp->connection, std::move(counters)};
    // A serial client has no host or connection setting here, so its port takes the host's place
    // and its mode is fixed to per_request.
    return {"client", std::get<ModbusRTUClient>(client).port, UpstreamConnectionMode::per_request,
            std::move(counters)};
}

}  // namespace

std::unique_ptr<HttpServer> start_metrics(const ConfigSet& config, const WatchedParts& parts) {
    if (!config.metrics) return nullptr;
    auto observed = std::make_shared<Observed>();
    observed->lines = observed_lines(config.servers, *parts.lines);
    observed->upstreams.push_back(observed_client(config.client, parts.client));
    // Each device's counters are a member of the device, so the pointer made here aims at that
    // member but shares ownership of the whole device, which keeps the counters alive with it.
    for (const auto& device : parts.devices->devices())
        observed->upstreams.push_back(
            {device->settings.name, device->settings.host, device->settings.connection,
             std::shared_ptr<const UpstreamCounters>(device, &device->exchanges)});
    observed->logger = {config.db_settings, parts.logger};
    if (parts.replication && config.db_settings.replicate_to)
        observed->replication = ObservedReplication{
            masked_connection_text(*config.db_settings.replicate_to), parts.replication};
    const SocketAddress& listen = config.metrics->listen;
    auto server = start_metrics_endpoint(listen, std::move(observed));
    if (!server)
        fatal_error(fmt::format("Failed to serve the metrics on {}: {}",
                                socket_address_text(listen), server.error().message()));
    print_line(fmt::format("Metrics and status page on http://{}/",
                           socket_address_text((*server)->address())));
    return std::move(*server);
}

}  // namespace tarn_wick
