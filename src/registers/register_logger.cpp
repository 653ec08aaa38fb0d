#include "registers/register_logger.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/logging.hpp"
#include "base/output.hpp"
#include "base/worker_thread.hpp"
#include "config/upstream_host.hpp"
#include "modbus/mbap.hpp"
#include "registers/local_clock.hpp"
#include "registers/pass_pause.hpp"
#include "registers/register_store.hpp"
#include "registers/sample_time.hpp"
#include "upstream/operations.hpp"
#include "upstream/upstream_failure.hpp"

namespace tarn_wick {

namespace {
// A condition that ends the logger thread; its text is the thread's diagnostic, `why` the word
// that the service status shows.
struct LoggerEnd : std::runtime_error {
    LoggerEnd(const char* why, const std::string& message)
        : std::runtime_error(message), why(why) {}
    LoggerEnd(const char* why, std::string_view message, std::string_view error)
        : std::runtime_error(fmt::format("{}: {}", message, error)), why(why) {}
    const char* why;
};

// The usual reasons an insert is refused, so that an operator sees at a glance what to fix.
const char* refusal_word(const std::string& message) {
    if (message.find("locked") != std::string::npos) return "locked";
    if (message.find("no such table") != std::string::npos) return "table";
    if (message.find("readonly") != std::string::npos) return "read-only";
    return "database";
}

// The exchange on `kept`, run by the run time while this thread waits for it.
UpstreamOutcome exchange_in_turn(const UpstreamTarget& target, const UpstreamRequest& request,
                                 UpstreamDeadline deadline, SharedConnection& kept) {
    return asio::co_spawn(kept.executor(), upstream_exchange(target, request, deadline, kept),
                          asio::use_future)
        .get();
}

// True when the sample was stored; false when it failed and the logger goes on.
bool sample_register(RegisterStore& store, const ConfigCell& config, LoggerStatus& status,
                     SharedConnection* kept, asio::io_context& worker_context,
                     UpstreamCounters* upstream, std::int32_t number) {
    // The time limit counts from here: a wait for the lines' exchanges on a shared connection
    // counts.
    const auto started = std::chrono::steady_clock::now();
    logs::registers().info("Trying to poll and add register: {}", number);
    auto client = upstream_tcp_client(config, logs::registers());
    if (!client) {
        status.sample_failed();
        return false;
    }
    // A sample has no request of its own: where requests carry theirs, it carries `unit_id`.
    const UpstreamTarget target{std::move(client->host),
                                unit_sent(client->upstream_unit, client->unit_id), upstream};
    const UpstreamDeadline deadline = deadline_after(client->response_timeout_ms, started);
    // The wire carries the low 16 bits of the configured number.
    const auto address = static_cast<std::uint16_t>(number);
    const auto request = modbus::request_pdu(modbus::ReadHoldingRequest{address, 1});
    auto answer = kept != nullptr ? exchange_in_turn(target, request, deadline, *kept)
                                  : upstream_exchange(target, request, deadline, worker_context);
    if (!answer) {
        logs::registers().error(upstream_failure_text);
        status.sample_failed();
        return false;
    }
    const auto words = modbus::register_values(*answer);
    if (words.empty()) throw LoggerEnd("device", "the device answered without a register value");
    const auto now = local_now();
    if (!now) throw LoggerEnd("clock", now.error());
    const auto stored = store.insert_sample({number, format_sample_time(*now), words.front()});
    if (!stored && stored.error().kind == StoreError::Kind::no_connection)
        throw LoggerEnd("open", stored.error().message);
    if (!stored)
        throw LoggerEnd(refusal_word(stored.error().message), "Error", stored.error().message);
    status.row_stored();
    return true;
}

// Waits `seconds`, or until `stop` is requested when `seconds` is empty.
void pause(std::optional<std::chrono::seconds> seconds, const std::stop_token& stop) {
    if (seconds && seconds->count() == 0) return;
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    if (seconds)
        woken.wait_for(lock, stop, *seconds, [] { return false; });
    else
        woken.wait(lock, stop, [] { return false; });
}

void log_samples(const ConfigCell& config, const std::stop_token& stop, LoggerStatus& status,
                 PoolSettings pool, SharedConnection* kept, UpstreamCounters* upstream) {
    print_line("Starting logger!");
    const DBSettings settings = get_db_settings(config);
    auto store = RegisterStore::open(settings.filename, pool);
    if (!store) throw LoggerEnd("open", "Failed to create pool.", store.error().message);
    // Lent to each sample's worker thread in turn.
    asio::io_context worker_context(1);
    while (!stop.stop_requested()) {
        std::size_t stored = 0;
        for (std::int32_t number : settings.registers) {
            if (stop.stop_requested()) return;
            if (sample_register(*store, config, status, kept, worker_context, upstream, number))
                ++stored;
        }
        status.pass_ended();
        pause(pause_after_pass(settings.interval, settings.registers.size(), stored), stop);
    }
}
}  // namespace

void run_register_logger_until_stopped(const ConfigCell& config, std::stop_token stop,
                                       LoggerStatus& status, PoolSettings pool,
                                       std::shared_ptr<SharedConnection> kept,
                                       UpstreamCounters* upstream) {
    const auto end = [&status](const char* why, std::string_view what) {
        status.stopped(why);
        report_thread_end(fmt::format("register logger: {}", what));
    };
    try {
        log_samples(config, stop, status, pool, kept.get(), upstream);
    } catch (const LoggerEnd& failure) {
        end(failure.why, failure.what());
    } catch (const std::exception& failure) {
        end("failure", failure.what());
    } catch (...) {
        end("failure", "unknown failure");
    }
}

void run_register_logger(LoggerStatus& status, UpstreamCounters& upstream,
                         std::shared_ptr<SharedConnection> kept) {
    run_register_logger_until_stopped(CONFIG, std::stop_token{}, status, {}, std::move(kept),
                                      &upstream);
}

}  // namespace tarn_wick
