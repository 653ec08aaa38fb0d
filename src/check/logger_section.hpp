#pragma once
// The register logger of the `db_settings` table, as `--check` explains it.

#include <vector>

#include "check/check_section.hpp"
#include "config/records.hpp"

namespace tarn_wick {

// The database's resolved path, each register with the address read for it, the pause.
std::vector<std::string> logger_settings(const DBSettings& logger);

// Registers outside 0-65535: read at their low 16 bits, stored as written.
std::vector<std::string> logger_warnings(const DBSettings& logger);

// The database exists and holds a usable register_data; it is only read, never created.
std::vector<CheckOutcome> logger_checks(const DBSettings& logger);

// The settings, warnings and checks above; with replicate_to, what the replication server holds
// of this box against the local rows, and a server that cannot be reached now as a warning.
CheckSection logger_section(const DBSettings& logger);

}  // namespace tarn_wick
