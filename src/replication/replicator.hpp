#pragma once
// Copies the rows of the local register_data to the server database, each exactly once and in
// local order, through outages of the server and restarts of either side.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "config/records.hpp"
#include "registers/logger_status.hpp"
#include "replication/replication_status.hpp"

namespace tarn_wick {

// The replication's durations; a run has these, a test may shorten them.
struct ReplicationTimings {
    // A connection is given up after the batch that ends this long after its login, so that
    // more boxes than the server has slots for take the slots in turns.
    std::chrono::milliseconds turn{std::chrono::seconds(30)};
    // A statement's limit on the server.
    std::chrono::milliseconds statement_limit{std::chrono::seconds(30)};
    // A server that has not answered this long is slow: the status says so, one Warn.
    std::chrono::milliseconds slow{std::chrono::seconds(5)};
    // Rows kept from the server this long, by an outage or a refusal: one Error.
    std::chrono::milliseconds long_outage{std::chrono::minutes(5)};
    // The longest pause between tries at a server that is there but busy (no slot free, a
    // conflict), or at a local database that cannot be read.
    std::chrono::milliseconds longest_pause{std::chrono::seconds(30)};
    // The longest pause between tries at a server that is away, none longer than longest_pause:
    // the boxes are back within this of its return.
    std::chrono::milliseconds longest_pause_away{std::chrono::seconds(4)};
};

struct ReplicationSettings {
    std::string filename;    // the logger's database
    std::string connection;  // libpq URI or key=value text
    std::string gateway;     // this box's name on the server
    ReplicationTimings timings{};
};

// The replication that `settings` asks for, none without replicate_to; the name defaults to the
// host name.
std::optional<ReplicationSettings> replication_settings(const DBSettings& settings);

// The replication thread's body; it returns when `stop` is requested, or when the server holds
// rows that the local database lacks, which no retry can mend. `logger` tells when new rows are
// stored and when the pass that stores them ends.
void run_replication_until_stopped(const ReplicationSettings& settings, const LoggerStatus& logger,
                                   ReplicationStatus& status, std::stop_token stop);

// The same, never stopped: the service's replication thread.
void run_replication(const ReplicationSettings& settings, const LoggerStatus& logger,
                     ReplicationStatus& status);

}  // namespace tarn_wick
