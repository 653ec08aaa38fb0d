// Placeholder set-up: silent loggers until the real record formatter lands.
#include "startup/logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <memory>

namespace tarn_wick {

namespace {
std::shared_ptr<spdlog::logger> make(const char* target) {
    auto log = std::make_shared<spdlog::logger>(target, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // Silent until `init_logging` sets the chosen level.
    log->set_level(spdlog::level::off);
    log->set_pattern("[%-5l %n] %v");
    return log;
}
}  // namespace

namespace logs {
spdlog::logger& main() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid across calls.
    static auto log = make("tarn_wick");
    return *log;
}
spdlog::logger& config() {
    static auto log = make("tarn_wick::config");
    return *log;
}
spdlog::logger& logger() {
    static auto log = make("tarn_wick::logger");
    return *log;
}
}  // namespace logs

LogLevel level_from_flags(std::uint8_t verbose, std::uint8_t quiet) {
    // Computed as int, so more quiet than verbose goes below zero instead of wrapping: verbose 0
    // and quiet 2 give -1, hence Off. With verbose 2 and quiet 0 the value is 3, which the cast
    // turns into the level of that number.
    int value = 1 + verbose - quiet;
    if (value <= 0) return LogLevel::Off;
    if (value >= 5) return LogLevel::Trace;
    return static_cast<LogLevel>(value);
}

namespace {
spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Off: return spdlog::level::off;
        case LogLevel::Error: return spdlog::level::err;
        case LogLevel::Warn: return spdlog::level::warn;
        case LogLevel::Info: return spdlog::level::info;
        case LogLevel::Debug: return spdlog::level::debug;
        case LogLevel::Trace: return spdlog::level::trace;
    }
    return spdlog::level::off;
}
// Starts as Off, so `log_enabled` answers false until `init_logging` has run.
LogLevel installed = LogLevel::Off;
}  // namespace

void init_logging(LogLevel level) {
    installed = level;
    for (auto* log : {&logs::main(), &logs::config(), &logs::logger()}) log->set_level(to_spdlog(level));
}

bool log_enabled(LogLevel level) {
    // The comparison needs the levels numbered from terse to verbose. Off is ruled out first, as
    // it would otherwise pass as the lowest level.
    return level != LogLevel::Off && installed != LogLevel::Off && level <= installed;
}

}  // namespace tarn_wick
