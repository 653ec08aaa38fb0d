/*
 * Builds the shared objects for the configured devices once, then selects from them each time a
 * line asks for its routes.
 */
#include "service/device_routes.hpp"

namespace tarn_wick {

DeviceRoutes::DeviceRoutes(const std::vector<ModbusTCPDevice>& devices, const ClientCfg& client,
                           EndpointWorkers& workers) {
    for (const ModbusTCPDevice& device : devices) {
        devices_.push_back(
            std::make_shared<RoutedDevice>(device, gateway_exceptions_of(device, client)));
        // for_line pairs devices_[i] with lanes_[i], so each device must add exactly one entry to
        // both vectors, in the same order.
        lanes_.emplace_back(device.connection, workers);
    }
}

std::shared_ptr<const UnitRoutes> DeviceRoutes::for_line(const std::string& line) const {
    std::shared_ptr<UnitRoutes> routes;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        // A device that lists no units is skipped even when it is routed on the line.
        if (!routed_on(devices_[i]->settings, line) || devices_[i]->settings.units.empty())
            continue;
        if (!routes) routes = std::make_shared<UnitRoutes>();
        routes->add({devices_[i], lanes_[i].for_user()});
    }
    return routes;
}

}  // namespace tarn_wick
