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

UpstreamLanes::UpstreamLanes(const ClientCfg& client, asio::any_io_executor executor)
    : UpstreamLanes(mode_of(client), std::move(executor)) {}

UpstreamLanes::UpstreamLanes(UpstreamConnectionMode mode, asio::any_io_executor executor)
    : mode_(mode),
      executor_(std::move(executor)),
      shared_(mode_ == UpstreamConnectionMode::shared
                  ? std::make_shared<SharedConnection>(executor_)
                  : nullptr) {}

std::shared_ptr<SharedConnection> UpstreamLanes::for_user() const {
    if (mode_ == UpstreamConnectionMode::per_line)
        return std::make_shared<SharedConnection>(executor_);
    return shared_;
}

}  // namespace tarn_wick
