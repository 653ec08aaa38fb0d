#include "service/device_routes.hpp"

#include <algorithm>
#include <variant>

namespace tarn_wick {

namespace {

bool client_gateway_exceptions(const ClientCfg& client) {
    const auto* tcp = std::get_if<ModbusTCPClient>(&client);
    return tcp != nullptr && tcp->gateway_exceptions;
}

bool routed_on(const ModbusTCPDevice& device, const std::string& line) {
    return !device.lines || std::ranges::find(*device.lines, line) != device.lines->end();
}

}  // namespace

DeviceRoutes::DeviceRoutes(const std::vector<ModbusTCPDevice>& devices, const ClientCfg& client) {
    for (const ModbusTCPDevice& device : devices) {
        devices_.push_back(
            std::make_shared<RoutedDevice>(device, client_gateway_exceptions(client)));
        lanes_.emplace_back(device.connection);
    }
}

std::shared_ptr<const UnitRoutes> DeviceRoutes::for_line(const std::string& line) const {
    std::shared_ptr<UnitRoutes> routes;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (!routed_on(devices_[i]->settings, line) || devices_[i]->settings.units.empty())
            continue;
        if (!routes) routes = std::make_shared<UnitRoutes>();
        routes->add({devices_[i], lanes_[i].for_user()});
    }
    return routes;
}

}  // namespace tarn_wick
