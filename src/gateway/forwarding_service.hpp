#pragma once
// Decides the answer to each request of one serial endpoint and performs the supported ones on
// the upstream device.

#include <cstdint>

#include "config/config_cell.hpp"
#include "modbus/types.hpp"

namespace tarn_wick {

class ForwardingService {
  public:
    explicit ForwardingService(std::uint8_t id, const ConfigCell& config = CONFIG)
        : id_(id), config_(&config) {}

    // Blocks for the whole upstream exchange. Throws std::system_error "failed to spawn thread"
    // when no worker thread can be created; every other failure is an exception outcome.
    modbus::Outcome call(modbus::Request request) const;

  private:
    std::uint8_t id_;
    const ConfigCell* config_;
};

}  // namespace tarn_wick
