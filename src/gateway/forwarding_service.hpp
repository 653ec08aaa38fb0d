#pragma once
// Decides the answer to each request of one serial endpoint and performs the supported ones on
// the upstream device.

#include <array>
#include <cstdint>
#include <memory>

#include "config/config_cell.hpp"
#include "gateway/endpoint_counters.hpp"
#include "modbus/types.hpp"
#include "upstream/exchange_lane.hpp"
#include "upstream/kept_connection.hpp"
#include "upstream/upstream_counters.hpp"

namespace tarn_wick {

// The function codes performed on the upstream device; every other code is answered with 0x01.
inline constexpr std::array<std::uint8_t, 3> forwarded_functions = {0x03, 0x06, 0x10};

// The unit address a line answers for, and what it does with the others.
struct ServedUnit {
    ServedUnit(std::uint8_t id, OtherUnits other_units = OtherUnits::answer)
        : id(id), other_units(other_units) {}
    std::uint8_t id;
    OtherUnits other_units;
};

class ForwardingService {
  public:
    explicit ForwardingService(
        ServedUnit unit, const ConfigCell& config = CONFIG,
        std::shared_ptr<EndpointCounters> counters = std::make_shared<EndpointCounters>(),
        std::shared_ptr<UpstreamCounters> upstream = std::make_shared<UpstreamCounters>())
        : unit_(unit),
          config_(&config),
          counters_(std::move(counters)),
          upstream_(std::move(upstream)) {}

    // Blocks for the whole upstream exchange. Throws std::system_error "failed to spawn thread"
    // when no worker thread can be created; every other failure is an exception outcome.
    modbus::Outcome call(modbus::Request request) const;

    // The same on `kept` in place of a new connection, on the calling thread, which is the one
    // that uses `kept`.
    modbus::Outcome call(modbus::Request request, KeptConnection& kept) const;

    // The counters of the endpoint this service answers for; it adds the upstream failures.
    EndpointCounters& counters() const { return *counters_; }

  private:
    // `kept` null: a new connection for each request.
    modbus::Outcome answer_request(modbus::Request& request, KeptConnection* kept) const;
    modbus::Outcome answer(std::uint8_t unit, modbus::RequestBody& body,
                           KeptConnection* kept) const;
    void perform_broadcast(modbus::RequestBody& body, KeptConnection* kept) const;

    ServedUnit unit_;
    const ConfigCell* config_;
    std::shared_ptr<EndpointCounters> counters_;
    std::shared_ptr<UpstreamCounters> upstream_;  // the device's, which its exchanges go to
};

}  // namespace tarn_wick
