/*
 * Fills the table from unit to route index that `find` reads; a device that wins no unit leaves no
 * route behind.
 */
#include "gateway/unit_routes.hpp"

namespace tarn_wick {

void UnitRoutes::add(DeviceRoute route) {
    const auto index = static_cast<std::uint8_t>(routes_.size());
    bool routes_any = false;
    for (const std::uint8_t unit : route.device->settings.units) {
        if (by_unit_[unit] != unrouted) continue;
        by_unit_[unit] = index;
        routes_any = true;
    }
    if (routes_any) routes_.push_back(std::move(route));
}

}  // namespace tarn_wick
