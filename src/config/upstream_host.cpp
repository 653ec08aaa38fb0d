/*
 * Narrows the configured client to its Modbus TCP settings, or logs an error and gives nothing.
 */
#include "config/upstream_host.hpp"

#include <variant>

namespace tarn_wick {

std::optional<ModbusTCPClient> upstream_tcp_client(const ConfigCell& config, spdlog::logger& log) {
    ClientCfg client = get_client(config);
    // `client` is a local object, so its strings can be moved out.
    if (auto* tcp = std::get_if<ModbusTCPClient>(&client)) return std::move(*tcp);
    log.error("Modbus-RTU client, not implemented yet!");
    return std::nullopt;
}

}  // namespace tarn_wick
