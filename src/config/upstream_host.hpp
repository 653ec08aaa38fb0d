#pragma once
// Which upstream device a request or a sample goes to, read afresh from the configuration.

#include <spdlog/logger.h>

#include <optional>

#include "config/config_cell.hpp"

namespace tarn_wick {

// The settings of a Modbus TCP client. A Modbus RTU client cannot be reached yet: that is said
// in an Error record on `log`, and there is no client.
std::optional<ModbusTCPClient> upstream_tcp_client(const ConfigCell& config, spdlog::logger& log);

}  // namespace tarn_wick
