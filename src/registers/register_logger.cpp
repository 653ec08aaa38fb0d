#include "registers/register_logger.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/logging.hpp"
#include "base/output.hpp"
#include "base/worker_thread.hpp"
#include "config/upstream_host.hpp"
#include "registers/local_clock.hpp"
#include "registers/register_store.hpp"
#include "registers/sample_time.hpp"
#include "upstream/failure_text.hpp"
#include "upstream/operations.hpp"

namespace tarn_wick {

namespace {
// A condition that ends the logger thread; its text is the thread's diagnostic.
struct LoggerEnd : std::runtime_error {
    using std::runtime_error::runtime_error;
    LoggerEnd(std::string_view message, std::string_view error)
        : std::runtime_error(fmt::format("{}: {}", message, error)) {}
};

void sample_register(RegisterStore& store, const ConfigCell& config, std::int32_t number) {
    logs::registers().info("Trying to poll and add register: {}", number);
    auto host = upstream_tcp_host(config, logs::registers());
    if (!host) return;
    // The wire carries the low 16 bits of the configured number.
    const auto address = static_cast<std::uint16_t>(number);
    auto words = run_worker(
        [host = std::move(*host), address] { return upstream_read_holding(host, address, 1); });
    if (!words) {
        logs::registers().error(upstream_failure_text);
        return;
    }
    if (words->empty()) throw LoggerEnd("the device answered without a register value");
    const auto now = local_now();
    if (!now) throw LoggerEnd(now.error());
    const auto stored = store.insert_sample({number, format_sample_time(*now), words->front()});
    if (!stored && stored.error().kind == StoreError::Kind::no_connection)
        throw LoggerEnd(stored.error().message);
    if (!stored) throw LoggerEnd("Error", stored.error().message);
}

void pause(std::uint32_t seconds, const std::stop_token& stop) {
    if (seconds == 0) return;
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; });
}

void log_samples(const ConfigCell& config, const std::stop_token& stop, PoolSettings pool) {
    print_line("Starting logger!");
    const DBSettings settings = get_db_settings(config);
    auto store = RegisterStore::open(settings.filename, pool);
    if (!store) throw LoggerEnd("Failed to create pool.", store.error().message);
    while (!stop.stop_requested()) {
        for (std::int32_t number : settings.registers) {
            if (stop.stop_requested()) return;
            sample_register(*store, config, number);
        }
        pause(settings.interval, stop);
    }
}
}  // namespace

void run_register_logger_until_stopped(const ConfigCell& config, std::stop_token stop,
                                       PoolSettings pool) {
    try {
        log_samples(config, stop, pool);
    } catch (const std::exception& failure) {
        report_thread_end(fmt::format("register logger: {}", failure.what()));
    } catch (...) {
        report_thread_end("register logger: unknown failure");
    }
}

void run_register_logger() {
    run_register_logger_until_stopped(CONFIG, std::stop_token{});
}

}  // namespace tarn_wick
