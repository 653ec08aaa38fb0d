#pragma once
// The serial lines of the `servers` list, as `--check` explains them.

#include <vector>

#include "check/check_section.hpp"
#include "config/records.hpp"

namespace tarn_wick {

// The line as it would be opened: device, speed, framing ("8E1"), unit id, and the settings that
// change what it answers.
std::vector<std::string> line_settings(const ModbusRTUServer& server);

// The values that opening the line maps to another setting without a word.
std::vector<std::string> line_warnings(const ModbusRTUServer& server);

// What opening the line needs: a speed the system knows, a device this user may read and write.
std::vector<CheckOutcome> line_checks(const ModbusRTUServer& server);

// One section per entry of `servers`, in file order, with what only the whole list shows: a
// second entry of a name (never served), a device named by two served entries; what the upstream
// `client` and the devices routed on a line make of its function codes; and the routes of each
// served line to `devices`.
std::vector<CheckSection> server_sections(const std::vector<ServerCfg>& servers,
                                          const ClientCfg& client,
                                          const std::vector<ModbusTCPDevice>& devices = {});

}  // namespace tarn_wick
