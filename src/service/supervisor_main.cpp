#include "service/supervisor_main.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "base/fatal.hpp"
#include "base/logging.hpp"
#include "base/output.hpp"
#include "check/run_check.hpp"
#include "config/config_cell.hpp"
#include "config/load_config.hpp"
#include "registers/register_logger.hpp"
#include "replication/replicator.hpp"
#include "service/device_routes.hpp"
#include "service/line_counters.hpp"
#include "service/metrics_start.hpp"
#include "service/parse_cli.hpp"
#include "service/service_status.hpp"
#include "service/startup_report.hpp"
#include "service/supervision_loop.hpp"
#include "service/systemd_notify.hpp"
#include "service/upstream_lanes.hpp"

namespace tarn_wick {

namespace {
Cli parse_args(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    return parse_cli(static_cast<int>(argv.size()), argv.data());
}

// The logger lives on its own, detached: the gateway never waits for it; how it ended shows only
// in `status`, for the service status line.
void start_register_logger(std::shared_ptr<LoggerStatus> status,
                           std::shared_ptr<UpstreamCounters> upstream, const UpstreamLanes& lanes) {
    try {
        std::thread([status, upstream, kept = lanes.for_user()] {
            run_register_logger(*status, *upstream, kept);
        }).detach();
    } catch (const std::system_error& e) {
        fatal_error(fmt::format("Failed to start the register logger: {}", e.what()));
    }
}

// What the replication has done, when the rows are replicated; null when they are not.
std::shared_ptr<ReplicationStatus> replication_status() {
    if (!get_db_settings().replicate_to) return nullptr;
    return std::make_shared<ReplicationStatus>();
}

// The replication, when configured, lives beside the logger on a thread of its own, detached too.
void start_replication(std::shared_ptr<const LoggerStatus> logger,
                       std::shared_ptr<ReplicationStatus> status) {
    auto settings = replication_settings(get_db_settings());
    if (!settings) return;
    try {
        std::thread([settings = std::move(*settings), logger, status] {
            run_replication(settings, *logger, *status);
        }).detach();
    } catch (const std::system_error& e) {
        fatal_error(
            fmt::format("Failed to start the replication to the server database: {}", e.what()));
    }
}
}  // namespace

asio::awaitable<void> supervisor_main(std::vector<std::string> args, EndpointWorkers& workers) {
    const Cli cli = parse_args(args);
    init_logging(level_from_flags(cli.verbose, cli.quiet));
    const auto unknown_keys = load_config(cli);
    const ConfigSet config{get_client(), get_servers(), get_db_settings(), get_metrics(),
                           get_devices()};
    if (cli.check) exit_now(run_check(config, unknown_keys));

    logs::main().info("Checking client info!");
    print_line(client_line(get_client()));
    logs::main().info("Starting logger!");
    const auto lanes = std::make_shared<const UpstreamLanes>(get_client(), workers);
    const auto devices = std::make_shared<const DeviceRoutes>(get_devices(), get_client(), workers);
    const auto logger = std::make_shared<LoggerStatus>();
    const auto replication = replication_status();
    const auto lines = std::make_shared<LineCounters>();
    const auto client = std::make_shared<UpstreamCounters>();
    // Before the threads that print lines of their own, so that its line comes in one place.
    const auto metrics = start_metrics(config, {lines, client, devices, logger, replication});
    start_register_logger(logger, client, *lanes);
    start_replication(logger, replication);
    using namespace std::chrono_literals;
    co_await supervise_endpoints(
        {.start_wait = 1s, .pass_period = 5s}, [] { return get_servers(); },
        serial_endpoint_launcher(workers, lines, lanes, client, devices),
        systemd_reporter([lines, devices, logger, replication] {
            return service_status(*lines, devices->devices(), *logger, replication.get());
        }));
}

}  // namespace tarn_wick
