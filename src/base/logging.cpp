#include "base/logging.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/record_sink.hpp"

namespace tarn_wick {

namespace {

std::atomic<LogLevel> installed{LogLevel::Off};

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Off:
            return spdlog::level::off;
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Warn:
            return spdlog::level::warn;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Trace:
            return spdlog::level::trace;
    }
    return spdlog::level::off;
}

std::shared_ptr<spdlog::logger> standard_error_logger(std::string target) {
    static const auto sink = std::make_shared<RecordSink>(STDERR_FILENO);
    auto log = std::make_shared<spdlog::logger>(std::move(target), sink);
    log->set_level(to_spdlog(installed.load()));
    return log;
}

// Registered, so that the one filter set in init_logging reaches every target, whenever made.
std::shared_ptr<spdlog::logger> target(std::string name) {
    auto log = standard_error_logger(std::move(name));
    spdlog::register_logger(log);
    return log;
}

}  // namespace

namespace logs {
spdlog::logger& main() {
    static const auto log = target("tarn_wick");
    return *log;
}
spdlog::logger& config() {
    static const auto log = target("tarn_wick::config");
    return *log;
}
spdlog::logger& registers() {
    static const auto log = target("tarn_wick::logger");
    return *log;
}
spdlog::logger& replication() {
    static const auto log = target("tarn_wick::replication");
    return *log;
}
}  // namespace logs

LogLevel level_from_flags(std::uint8_t verbose, std::uint8_t quiet) {
    // Both counters stop at 255, so the sum stays far inside a signed 16-bit range.
    const int value = 1 + verbose - quiet;
    if (value <= 0) return LogLevel::Off;
    if (value >= 5) return LogLevel::Trace;
    return static_cast<LogLevel>(value);
}

void init_logging(LogLevel level) {
    installed = level;
    // Records of code that logs without a target of its own go the same way, with no target.
    spdlog::set_default_logger(standard_error_logger(""));
    spdlog::set_level(to_spdlog(level));
}

}  // namespace tarn_wick
