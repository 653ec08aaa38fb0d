#pragma once
// The texts of the supervisor's operator lines.

#include <string>

#include "config/records.hpp"

namespace tarn_wick {

// The upstream device settings, printed once at start-up.
std::string client_line(const ClientCfg& client);

// Printed each time a serial endpoint is about to be opened.
std::string server_up_line(const ModbusRTUServer& server);

}  // namespace tarn_wick
