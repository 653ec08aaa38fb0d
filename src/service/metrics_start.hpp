#pragma once
// The metrics endpoint of `[metrics]`, started with what it shows.

#include <memory>

#include "config/records.hpp"
#include "http/http_server.hpp"
#include "registers/logger_status.hpp"
#include "replication/replication_status.hpp"
#include "service/device_routes.hpp"
#include "service/line_counters.hpp"
#include "upstream/upstream_counters.hpp"

namespace tarn_wick {

struct WatchedParts {
    std::shared_ptr<LineCounters> lines;
    std::shared_ptr<const UpstreamCounters> client;
    std::shared_ptr<const DeviceRoutes> devices;
    std::shared_ptr<const LoggerStatus> logger;
    std::shared_ptr<const ReplicationStatus> replication;  // null without replication
};

// Starts the endpoint and prints where it listens; none without the table. Makes the counters
// of every configured line in `parts.lines`, so that each line shows from the start. An address
// that cannot be listened on ends the process.
std::unique_ptr<HttpServer> start_metrics(const ConfigSet& config, const WatchedParts& parts);

}  // namespace tarn_wick
