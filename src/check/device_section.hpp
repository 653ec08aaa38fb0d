#pragma once
// The devices of `[[devices]]` and the routes of each line to them, as `--check` explains them.

#include <vector>

#include "check/check_section.hpp"
#include "config/records.hpp"

namespace tarn_wick {

// The routes of `line`, one per routed unit in ascending order: the device, its address, the unit
// id sent, the connection and the time limit. Empty when no device is routed on the line.
std::vector<std::string> route_settings(const ModbusRTUServer& line,
                                        const std::vector<ModbusTCPDevice>& devices);

// One section per device, in file order: its settings, a warning when no line routes to it, and
// a connection opened to it within 5 s.
std::vector<CheckSection> device_sections(const std::vector<ModbusTCPDevice>& devices,
                                          const std::vector<ServerCfg>& servers,
                                          const ClientCfg& client);

}  // namespace tarn_wick
