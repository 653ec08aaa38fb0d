#pragma once
// Which upstream device a request or a sample goes to, read afresh from the configuration.

#include <spdlog/logger.h>

#include <optional>
#include <string>

#include "config/config_cell.hpp"

namespace tarn_wick {

// The `host` text of a Modbus TCP client. A Modbus RTU client cannot be reached yet: that is
// said in an Error record on `log`, and there is no host.
std::optional<std::string> upstream_tcp_host(const ConfigCell& config, spdlog::logger& log);

}  // namespace tarn_wick
