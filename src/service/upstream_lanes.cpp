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

UpstreamLanes::UpstreamLanes(const ClientCfg& client, EndpointWorkers& workers)
    : UpstreamLanes(mode_of(client), workers) {}

// Without kept connections the executor is never used: the awaiting thread is not started for it.
UpstreamLanes::UpstreamLanes(UpstreamConnectionMode mode, EndpointWorkers& workers)
    : mode_(mode),
      executor_(kept() ? workers.awaiting_executor() : workers.executor()),
      shared_(mode_ == UpstreamConnectionMode::shared
                  ? std::make_shared<SharedConnection>(executor_)
                  : nullptr) {}

std::shared_ptr<SharedConnection> UpstreamLanes::for_user() const {
    if (mode_ == UpstreamConnectionMode::per_line)
        return std::make_shared<SharedConnection>(executor_);
    return shared_;
}

}  // namespace tarn_wick
