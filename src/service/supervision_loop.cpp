#include "service/supervision_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "base/fatal.hpp"
#include "base/logging.hpp"
#include "base/output.hpp"
#include "serial/serial_endpoint.hpp"
#include "service/startup_report.hpp"

namespace tarn_wick {

namespace {

// Where endpoint tasks that ended normally hand back their names.
using EndedChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void report_endpoint_end(const std::string& name, const std::exception_ptr& failure) {
    print_diagnostic(
        fmt::format("tarn-wick: endpoint {} ended abnormally: {}", name, failure_text(failure)));
}

void spawn_endpoint(EndpointTask task, std::string name, std::shared_ptr<EndedChannel> ended) {
    asio::co_spawn(
        task.executor, std::move(task.serving),
        [name = std::move(name), ended](std::exception_ptr failure, std::string yielded) {
            // An abnormal end yields no name: the endpoint stays stopped.
            if (failure) return report_endpoint_end(name, failure);
            ended->async_send(asio::error_code{}, std::move(yielded), asio::detached);
        });
}

// The name of the first endpoint that ends normally before `timer` expires, if any. Both are
// awaited together so that a name received in the same instant as the expiry is never dropped.
asio::awaitable<std::optional<std::string>> next_normal_end(EndedChannel& ended,
                                                            asio::steady_timer& timer) {
    auto [order, receive_error, name, timer_error] =
        co_await asio::experimental::make_parallel_group(
            ended.async_receive(asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (receive_error) co_return std::nullopt;
    co_return std::move(name);
}

class Supervisor {
  public:
    Supervisor(EndpointLauncher launch, std::shared_ptr<EndedChannel> ended)
        : launch_(std::move(launch)), ended_(std::move(ended)) {}

    void pass(const std::vector<ServerCfg>& servers) {
        for (const ServerCfg& entry : servers) {
            if (const auto* rtu = std::get_if<ModbusRTUServer>(&entry))
                start_unless_running(*rtu);
            else
                logs::main().error("TCP server not implemented yet!");
        }
    }

    void ended(const std::string& name) { std::erase(running_servers_, name); }

  private:
    void start_unless_running(const ModbusRTUServer& server) {
        if (std::ranges::find(running_servers_, server.server) != running_servers_.end()) return;
        print_line(server_up_line(server));
        auto task = launch_(server);
        if (!task) fatal_error(task.error());
        print_line("Starting up server...");
        spawn_endpoint(std::move(*task), server.server, ended_);
        running_servers_.push_back(server.server);
    }

    EndpointLauncher launch_;
    std::shared_ptr<EndedChannel> ended_;
    std::vector<std::string> running_servers_;
};

// A line whose every exchange is awaited on a kept connection never blocks a thread.
bool never_blocks(const UpstreamLanes& lanes, const UnitRoutes* routes) {
    return lanes.kept() && (routes == nullptr || routes->all_kept());
}

}  // namespace

EndpointLauncher serial_endpoint_launcher(EndpointWorkers& workers,
                                          std::shared_ptr<LineCounters> counters,
                                          std::shared_ptr<const UpstreamLanes> lanes,
                                          std::shared_ptr<UpstreamCounters> upstream,
                                          std::shared_ptr<const DeviceRoutes> devices) {
    return [&workers, counters, lanes, upstream,
            devices](const ModbusRTUServer& server) -> std::expected<EndpointTask, std::string> {
        auto routes = devices->for_line(server.server);
        // One that never blocks runs on the context of such lines, whose one thread runs its
        // steps one at a time. One that blocks runs its steps one at a time too (a strand), its
        // kept connections' time limits beside them, never at the same time, but on whichever
        // worker is free.
        const bool awaiting = never_blocks(*lanes, routes.get());
        const asio::any_io_executor executor =
            awaiting ? workers.awaiting_executor() : workers.executor();
        auto line = open_serial_line(executor, serial_line_settings(server));
        if (!line)
            return std::unexpected(fmt::format("Failed to open serial line {}: {}", server.port,
                                               line.error().message()));
        ForwardingService service(
            {server.id, server.other_units, std::move(routes), server.functions}, CONFIG,
            counters->of(server.server), upstream);
        return EndpointTask{
            awaiting ? executor : asio::make_strand(executor),
            serve_endpoint(std::move(*line), std::move(service), server.server, lanes->for_user())};
    };
}

asio::awaitable<void> supervise_endpoints(SupervisionTiming timing, ServerSource servers,
                                          EndpointLauncher launch,
                                          std::function<void()> after_pass) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, timing.start_wait);
    co_await timer.async_wait(asio::use_awaitable);

    // Endpoints hand their names back from worker threads; whatever is not received yet waits
    // in the channel's queue of senders.
    auto ended = std::make_shared<EndedChannel>(executor);
    Supervisor supervisor(std::move(launch), ended);
    logs::main().info("Settings up servers!");
    for (;;) {
        supervisor.pass(servers());
        if (after_pass) after_pass();
        timer.expires_after(timing.pass_period);
        if (auto name = co_await next_normal_end(*ended, timer)) supervisor.ended(*name);
    }
}

}  // namespace tarn_wick
