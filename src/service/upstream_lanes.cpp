#include "service/upstream_lanes.hpp"

#include <variant>

namespace tarn_wick {

namespace {

// A Modbus RTU client is never reached, so it has no connections to keep.
UpstreamConnectionMode mode_of(const ClientCfg& client) {
    const auto* tcp = std::get_if<ModbusTCPClient>(&client);
    return tcp != nullptr ? tcp->connection : UpstreamConnectionMode::per_request;
}

}  // namespace

UpstreamLanes::UpstreamLanes(const ClientCfg& client) : UpstreamLanes(mode_of(client)) {}

UpstreamLanes::UpstreamLanes(UpstreamConnectionMode mode)
    : mode_(mode),
      shared_(mode_ == UpstreamConnectionMode::shared ? std::make_shared<ExchangeLane>()
                                                      : nullptr) {}

std::shared_ptr<ExchangeLane> UpstreamLanes::for_user() const {
    if (mode_ == UpstreamConnectionMode::per_line) return std::make_shared<ExchangeLane>();
    return shared_;
}

}  // namespace tarn_wick
