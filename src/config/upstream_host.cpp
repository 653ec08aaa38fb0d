#include "config/upstream_host.hpp"

#include <variant>

namespace tarn_wick {

std::optional<std::string> upstream_tcp_host(const ConfigCell& config, spdlog::logger& log) {
    const ClientCfg client = get_client(config);
    if (const auto* tcp = std::get_if<ModbusTCPClient>(&client)) return tcp->host;
    log.error("Modbus-RTU client, not implemented yet!");
    return std::nullopt;
}

}  // namespace tarn_wick
