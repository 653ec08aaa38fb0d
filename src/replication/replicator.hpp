#pragma once
// Copies the rows of the local register_data to the server database, each exactly once and in
// local order, through outages of the server and restarts of either side.

#include <optional>
#include <string>

#include "config/records.hpp"
#include "registers/logger_status.hpp"
#include "replication/replication_status.hpp"

namespace tarn_wick {

struct ReplicationSettings {
    std::string filename;    // the logger's database
    std::string connection;  // libpq URI or key=value text
    std::string gateway;     // this box's name on the server
};

// The replication that `settings` asks for, none without replicate_to; the name defaults to the
// host name.
std::optional<ReplicationSettings> replication_settings(const DBSettings& settings);

// The replication thread's body; it never returns but when the server holds rows that the local
// database lacks, which no retry can mend. `logger` tells when new rows are stored.
void run_replication(const ReplicationSettings& settings, const LoggerStatus& logger,
                     ReplicationStatus& status);

}  // namespace tarn_wick
