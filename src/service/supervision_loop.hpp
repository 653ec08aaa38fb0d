#pragma once
// Supervision of the serial endpoints: every RTU entry that is not running is started, an endpoint
// whose task ends normally is started again at once, and the server list is walked again every
// pass period.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "service/device_routes.hpp"
#include "service/endpoint_workers.hpp"
#include "service/line_counters.hpp"
#include "service/upstream_lanes.hpp"
#include "upstream/upstream_counters.hpp"

namespace tarn_wick {

struct SupervisionTiming {
    std::chrono::steady_clock::duration start_wait;   // before the first pass
    std::chrono::steady_clock::duration pass_period;  // longest time between two passes
};

// A fresh copy of the server list, fetched at every pass.
using ServerSource = std::function<std::vector<ServerCfg>()>;

// The task that serves one entry, which yields the entry's name when its serving ends, and the
// executor it runs on: the one its line was opened with.
struct EndpointTask {
    asio::any_io_executor executor;
    asio::awaitable<std::string> serving;
};

// Opens the line of one entry and gives the task that serves it; or the message of the fatal
// error when the line cannot be opened.
using EndpointLauncher =
    std::function<std::expected<EndpointTask, std::string>(const ModbusRTUServer&)>;

// The endpoints of the process: serial lines served by `serve_endpoint` on `workers`, each
// counting its traffic in `counters` and exchanging with the client on its lane from `lanes`,
// counted in `upstream`, and with the devices of its routes from `devices`.
EndpointLauncher serial_endpoint_launcher(EndpointWorkers& workers,
                                          std::shared_ptr<LineCounters> counters,
                                          std::shared_ptr<const UpstreamLanes> lanes,
                                          std::shared_ptr<UpstreamCounters> upstream,
                                          std::shared_ptr<const DeviceRoutes> devices);

// Runs on the caller's executor for ever; each endpoint task runs on its own executor.
// `after_pass`, if any, runs once each pass has started every entry it could.
asio::awaitable<void> supervise_endpoints(SupervisionTiming timing, ServerSource servers,
                                          EndpointLauncher launch,
                                          std::function<void()> after_pass = {});

}  // namespace tarn_wick
