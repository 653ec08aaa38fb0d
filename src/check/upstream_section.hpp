#pragma once
// The upstream device of the `client` table, as `--check` explains it.

#include <vector>

#include "check/check_section.hpp"
#include "config/records.hpp"

namespace tarn_wick {

// The address connected to, the unit id sent, the connection policy and the time limit.
std::vector<std::string> upstream_settings(const ClientCfg& client);

// The values shown at start-up that no request uses, and what is used instead.
std::vector<std::string> upstream_warnings(const ClientCfg& client);

// A numeric `host`, and a device there that answers one read of the first logged register, as
// the logger's first sample would ask it.
std::vector<CheckOutcome> upstream_checks(const ClientCfg& client,
                                          const std::vector<std::int32_t>& registers);

CheckSection upstream_section(const ClientCfg& client, const DBSettings& logger);

}  // namespace tarn_wick
