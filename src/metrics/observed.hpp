#pragma once
// Everything the metrics endpoint shows, fixed at start: each line with its settings and
// counters, each upstream device with its counters, the logger and the replication. Only the
// counters change, and they are read without locks, so the endpoint's thread shares nothing else
// with the lines.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "gateway/endpoint_counters.hpp"
#include "registers/logger_status.hpp"
#include "replication/replication_status.hpp"
#include "upstream/upstream_counters.hpp"

namespace tarn_wick {

struct ObservedLine {
    ModbusRTUServer settings;
    std::vector<std::uint8_t> functions;  // the codes it forwards, in ascending order
    std::shared_ptr<const EndpointCounters> counters;
};

struct ObservedUpstream {
    std::string name;  // "client", or a device's name
    std::string host;
    UpstreamConnectionMode connection;
    std::shared_ptr<const UpstreamCounters> counters;
};

struct ObservedLogger {
    DBSettings settings;
    std::shared_ptr<const LoggerStatus> status;
};

struct ObservedReplication {
    std::string server;  // the connection text, its passwords masked
    std::shared_ptr<const ReplicationStatus> status;
};

struct Observed {
    std::vector<ObservedLine> lines;
    std::vector<ObservedUpstream> upstreams;
    ObservedLogger logger;
    std::optional<ObservedReplication> replication;  // none when the rows are not replicated
};

}  // namespace tarn_wick
