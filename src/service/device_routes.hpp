#pragma once
// The devices of `[[devices]]` as the lines use them: one RoutedDevice each, with its lanes under
// its own `connection` setting, and each line's routes to them.

#include <memory>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "gateway/unit_routes.hpp"
#include "service/upstream_lanes.hpp"

namespace tarn_wick {

class DeviceRoutes {
  public:
    // Starts the lane of each device that every line shares under "shared". A device without
    // `gateway_exceptions` takes `client`'s. Throws std::system_error "failed to spawn thread"
    // when a lane's thread cannot be created.
    DeviceRoutes(const std::vector<ModbusTCPDevice>& devices, const ClientCfg& client);

    // The routes of the line named `line`, each with the lane that the line uses for its device;
    // null when no device is routed on it. Throws as the constructor does.
    std::shared_ptr<const UnitRoutes> for_line(const std::string& line) const;

    // In file order.
    const std::vector<std::shared_ptr<RoutedDevice>>& devices() const { return devices_; }

  private:
    std::vector<std::shared_ptr<RoutedDevice>> devices_;
    std::vector<UpstreamLanes> lanes_;  // each device's, in the same order
};

}  // namespace tarn_wick
