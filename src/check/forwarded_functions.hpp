#pragma once
// What `--check` says of the function codes a line forwards.

#include <optional>
#include <string>
#include <vector>

#include "config/records.hpp"

namespace tarn_wick {

// The codes by name, when the line forwards others than 0x03, 0x06 and 0x10.
std::optional<std::string> forwarded_functions_setting(const ModbusRTUServer& server);

// The broadcast writes that a silent line performs: "0x06 or 0x10"; empty when there are none.
std::string broadcast_writes(const ModbusRTUServer& server);

// A warning for each device behind the line whose exceptions reach the master as 0x02 while the
// list widens the codes: without `gateway_exceptions` a device that lacks a function says so as
// 0x02. The line's own unit goes to `client`, a routed unit to its device of `devices`.
std::vector<std::string> forwarded_functions_warnings(const ModbusRTUServer& server,
                                                      const ClientCfg& client,
                                                      const std::vector<ModbusTCPDevice>& devices);

}  // namespace tarn_wick
