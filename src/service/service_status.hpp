#pragma once
// The one-line status an operator reads in `systemctl status`: per serial line the counts since
// start, per routed device the requests it failed, then what the register logger has stored or
// why it stopped, then, when the rows are replicated, how many were sent and how many wait.

#include <memory>
#include <string>
#include <vector>

#include "gateway/unit_routes.hpp"
#include "registers/logger_status.hpp"
#include "replication/replication_status.hpp"
#include "service/line_counters.hpp"

namespace tarn_wick {

// `replication` is null when the rows are not replicated.
std::string service_status(const LineCounters& lines,
                           const std::vector<std::shared_ptr<RoutedDevice>>& devices,
                           const LoggerStatus& logger,
                           const ReplicationStatus* replication = nullptr);

}  // namespace tarn_wick
