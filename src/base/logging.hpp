#pragma once
// The levelled log records of the process: one filter for every target, one line per record on
// standard error.

#include <spdlog/logger.h>

#include <cstdint>

namespace tarn_wick {

enum class LogLevel { Off, Error, Warn, Info, Debug, Trace };

LogLevel level_from_flags(std::uint8_t verbose, std::uint8_t quiet);

// Installs the filter and the record line form. Until it is called every target is silent.
void init_logging(LogLevel level);

namespace logs {
spdlog::logger& main();    // target "tarn_wick": supervisor, serial endpoints, request forwarding
spdlog::logger& config();  // target "tarn_wick::config": the configuration loader
spdlog::logger& registers();    // target "tarn_wick::logger": the register logger and its store
spdlog::logger& replication();  // target "tarn_wick::replication": copies to a server database
}  // namespace logs

}  // namespace tarn_wick
