#pragma once
// Decides the answer to each request of one serial endpoint and performs the supported ones on
// the upstream device.

#include <cstdint>
#include <memory>

#include "config/config_cell.hpp"
#include "gateway/endpoint_counters.hpp"
#include "modbus/types.hpp"

namespace tarn_wick {

class ForwardingService {
  public:
    explicit ForwardingService(
        std::uint8_t id, const ConfigCell& config = CONFIG,
        std::shared_ptr<EndpointCounters> counters = std::make_shared<EndpointCounters>())
        : id_(id), config_(&config), counters_(std::move(counters)) {}

    // Blocks for the whole upstream exchange. Throws std::system_error "failed to spawn thread"
    // when no worker thread can be created; every other failure is an exception outcome.
    modbus::Outcome call(modbus::Request request) const;

    // The counters of the endpoint this service answers for; it adds the upstream failures.
    EndpointCounters& counters() const { return *counters_; }

  private:
    std::uint8_t id_;
    const ConfigCell* config_;
    std::shared_ptr<EndpointCounters> counters_;
};

}  // namespace tarn_wick
