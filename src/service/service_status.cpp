/*
 * Joins the parts into one text separated by semicolons, with the logger's part present whatever
 * else there is. The counters are read one after another, not as one snapshot, so figures in the
 * same text may belong to slightly different moments.
 */
#include "service/service_status.hpp"

#include <fmt/format.h>

namespace tarn_wick {

namespace {
std::string line_status(const std::string& name, const EndpointCounters& counts) {
    return fmt::format(
        "{}: {} requests, {} data, {} exceptions, {} upstream failures, {} bytes dropped", name,
        total(counts.requests), read_count(counts.data_answers), total(counts.exception_answers),
        read_count(counts.upstream_failures), total(counts.dropped_bytes));
}

std::string logger_status(const LoggerStatus& logger) {
    // A null reason means the logger has not stopped. Otherwise the text still gives the row
    // count, as in "logger: stopped (reason) after 12 rows".
    if (const char* why = logger.stopped_why())
        return fmt::format("logger: stopped ({}) after {} rows", why, logger.rows_stored());
    return fmt::format("logger: {} rows stored", logger.rows_stored());
}

std::string replication_status(const ReplicationStatus& replication) {
    std::string status = fmt::format("replication: {} rows replicated, {} rows waiting",
                                     replication.rows_replicated(), replication.rows_waiting());
    // The reason is added only when there is one; the two counts are shown either way.
    if (const char* why = replication.held_why()) status += fmt::format(" ({})", why);
    return status;
}
}  // namespace

std::string service_status(const LineCounters& lines,
                           const std::vector<std::shared_ptr<RoutedDevice>>& devices,
                           const LoggerStatus& logger, const ReplicationStatus* replication) {
    std::string status;
    // Lines and devices each end with their own separator because the logger's part always
    // follows. Replication may be absent, so it brings its separator in front.
    for (const auto& [name, counts] : lines.lines()) status += line_status(name, *counts) + "; ";
    for (const auto& device : devices)
        status += fmt::format("device {}: {} upstream failures; ", device->settings.name,
                              read_count(device->upstream_failures));
    status += logger_status(logger);
    if (replication) status += "; " + replication_status(*replication);
    return status;
}

}  // namespace tarn_wick
