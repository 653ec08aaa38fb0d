#pragma once
// The unit addresses of a line that go to devices other than the client, and where each goes.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/records.hpp"
#include "upstream/shared_connection.hpp"
#include "upstream/upstream_counters.hpp"

namespace tarn_wick {

// A device that units are routed to, shared by every line that routes to it: its settings, the
// `gateway_exceptions` it answers by, and its counters.
struct RoutedDevice {
    RoutedDevice(ModbusTCPDevice settings, bool gateway_exceptions)
        : settings(std::move(settings)), gateway_exceptions(gateway_exceptions) {}

    const ModbusTCPDevice settings;
    const bool gateway_exceptions;
    UpstreamCounters exchanges;
    std::atomic<std::uint64_t> upstream_failures{0};  // routed requests it failed, on every line
};

// One line's way to a device: the device, and its kept connection (none: a new connection for
// each request).
struct DeviceRoute {
    std::shared_ptr<RoutedDevice> device;
    std::shared_ptr<SharedConnection> connection;
};

class UnitRoutes {
  public:
    UnitRoutes() { by_unit_.fill(unrouted); }

    // The device's units go to it on this line; a unit routed already stays where it goes.
    void add(DeviceRoute route);

    // The route of `unit`; null when the unit is routed to no device on this line.
    const DeviceRoute* find(std::uint8_t unit) const {
        const std::uint8_t index = by_unit_[unit];
        return index == unrouted ? nullptr : &routes_[index];
    }

    // Whether every route has a kept connection: then no request on the line blocks a thread.
    bool all_kept() const {
        return std::ranges::all_of(
            routes_, [](const DeviceRoute& route) { return route.connection != nullptr; });
    }

  private:
    // Units 1 to 247 go to at most 247 routes, so an index fits below 255.
    static constexpr std::uint8_t unrouted = 255;

    std::vector<DeviceRoute> routes_;
    std::array<std::uint8_t, 256> by_unit_{};
};

}  // namespace tarn_wick
