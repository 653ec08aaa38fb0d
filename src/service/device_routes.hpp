#pragma once
// The devices of `[[devices]]` as the lines use them: one RoutedDevice each, with its kept
// connections under its own `connection` setting, and each line's routes to them.

#include <memory>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "gateway/unit_routes.hpp"
#include "service/upstream_lanes.hpp"

namespace tarn_wick {

class DeviceRoutes {
  public:
    // A device without `gateway_exceptions` takes `client`'s. The kept connections' turns run
    // where `workers` run the lines that never block.
    DeviceRoutes(const std::vector<ModbusTCPDevice>& devices, const ClientCfg& client,
                 EndpointWorkers& workers);

    // The routes of the line named `line`, each with the kept connection that the line uses for
    // its device; null when no device is routed on it.
    std::shared_ptr<const UnitRoutes> for_line(const std::string& line) const;

    // In file order.
    const std::vector<std::shared_ptr<RoutedDevice>>& devices() const { return devices_; }

  private:
    std::vector<std::shared_ptr<RoutedDevice>> devices_;
    std::vector<UpstreamLanes> lanes_;  // each device's, in the same order
};

}  // namespace tarn_wick
