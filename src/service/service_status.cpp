#include "service/service_status.hpp"

#include <fmt/format.h>

namespace tarn_wick {

namespace {
std::string line_status(const std::string& name, const EndpointCounters& counts) {
    return fmt::format(
        "{}: {} requests, {} data, {} exceptions, {} upstream failures, {} bytes dropped", name,
        read_count(counts.requests), read_count(counts.data_answers),
        read_count(counts.exception_answers), read_count(counts.upstream_failures),
        read_count(counts.dropped_bytes));
}

std::string logger_status(const LoggerStatus& logger) {
    if (const char* why = logger.stopped_why())
        return fmt::format("logger: stopped ({}) after {} rows", why, logger.rows_stored());
    return fmt::format("logger: {} rows stored", logger.rows_stored());
}
}  // namespace

std::string service_status(const LineCounters& lines, const LoggerStatus& logger) {
    std::string status;
    for (const auto& [name, counts] : lines.lines()) status += line_status(name, *counts) + "; ";
    return status + logger_status(logger);
}

}  // namespace tarn_wick
