/*
 * Checks the decoded devices against each other and against the serial lines, and stops at the
 * first conflict. Each device passes the name, lines and units checks in turn, while one map of
 * taken line and unit pairs grows across all devices. The decoded records supply the values and
 * the parsed table supplies the positions, so both must list the devices in the same order.
 */
#include "config/route_conflicts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "config/source_region.hpp"

namespace tarn_wick {

namespace {

// The node of `[[devices]]` entry `device`, key `key`, list element `element` if any.
struct DeviceValue {
    const toml::table& root;
    std::size_t device;

    ConfigError refusal(std::string reason, std::string_view key,
                        std::optional<std::size_t> element = std::nullopt) const {
        std::vector<std::string> path{"devices", std::to_string(device), std::string(key)};
        // The node is dereferenced unchecked below, so `key` must be present in the entry, and
        // must be an array holding `element` when one is given. The callers keep to this by naming
        // only values they have just read from the record.
        const toml::node* node = root["devices"][device][key].node();
        if (element) {
            path.push_back(std::to_string(*element));
            node = node->as_array()->get(*element);
        }
        return {fmt::format("{}, for `{}`", reason, key), text_region(node->source()),
                std::move(path)};
    }
};

// The first served entry of each name: a later entry of a name never runs.
std::map<std::string, const ModbusRTUServer*> serial_lines(const std::vector<ServerCfg>& servers) {
    // The pointers lead into `servers`, which must outlive the map and stay unchanged. TCP servers
    // are left out, so a device that names one in `lines` is refused.
    std::map<std::string, const ModbusRTUServer*> lines;
    for (const ServerCfg& entry : servers)
        if (const auto* rtu = std::get_if<ModbusRTUServer>(&entry)) lines.emplace(rtu->server, rtu);
    return lines;
}

std::optional<ConfigError> name_conflict(const DeviceValue& at, const ConfigSet& read) {
    const std::string& name = read.devices[at.device].name;
    if (name == "client")
        return at.refusal("the name \"client\" stands for [client] in records and metrics", "name");
    // Only earlier devices are compared, so the error falls on the later of two equal names. The
    // message counts from 1: index 0 is "device 1".
    for (std::size_t before = 0; before < at.device; ++before)
        if (read.devices[before].name == name)
            return at.refusal(
                fmt::format("device {} has the name \"{}\" already", before + 1, name), "name");
    return std::nullopt;
}

std::optional<ConfigError> lines_conflict(
    const DeviceValue& at, const ModbusTCPDevice& device,
    const std::map<std::string, const ModbusRTUServer*>& lines) {
    if (!device.lines) return std::nullopt;
    // An empty list passes here and routes the device on no line at all, unlike an absent one,
    // which means every line.
    for (std::size_t i = 0; i < device.lines->size(); ++i)
        if (!lines.contains((*device.lines)[i]))
            return at.refusal(
                fmt::format("no serial line in `servers` is named \"{}\"", (*device.lines)[i]),
                "lines", i);
    return std::nullopt;
}

// The lines the device's units are routed on: those it names, or every serial line.
std::vector<const ModbusRTUServer*> routed_on(
    const ModbusTCPDevice& device, const std::map<std::string, const ModbusRTUServer*>& lines) {
    std::vector<const ModbusRTUServer*> on;
    // The map iterates in name order, so when a unit conflicts on several lines, the one reported
    // is the first by name, not by place in the file.
    for (const auto& [name, line] : lines)
        if (routed_on(device, name)) on.push_back(line);
    return on;
}

// Which device each unit of each line is routed to so far.
using Taken = std::map<std::pair<std::string, std::uint8_t>, std::string>;

std::optional<ConfigError> units_conflict(
    const DeviceValue& at, const ModbusTCPDevice& device,
    const std::map<std::string, const ModbusRTUServer*>& lines, Taken& taken) {
    const auto on = routed_on(device, lines);
    // With no line in `on` the inner loop never runs, so the units of such a device are not
    // checked, not even for repeats.
    for (std::size_t i = 0; i < device.units.size(); ++i) {
        const std::uint8_t unit = device.units[i];
        for (const ModbusRTUServer* line : on) {
            if (unit == line->id)
                return at.refusal(fmt::format("unit {} is the `id` of line \"{}\", answered from "
                                              "[client]: it cannot be routed there",
                                              unit, line->server),
                                  "units", i);
            // An existing entry is left as it is and still names the device that took the unit
            // first. Units {5, 5} of one device on line "a": the first 5 is entered, the second
            // finds its own device's name and is refused at index 1.
            const auto [routed, fresh] = taken.try_emplace({line->server, unit}, device.name);
            if (fresh) continue;
            // Equal names mean the same device only because `name_conflict` has already refused
            // duplicate names; the order of the checks in `route_conflict` matters for this.
            if (routed->second == device.name)
                return at.refusal(fmt::format("unit {} is listed twice", unit), "units", i);
            return at.refusal(fmt::format("unit {} is routed twice on line \"{}\": to device "
                                          "\"{}\" and to device \"{}\"",
                                          unit, line->server, routed->second, device.name),
                              "units", i);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ConfigError> route_conflict(const toml::table& root, const ConfigSet& read) {
    const auto lines = serial_lines(read.servers);
    // Declared outside the loop so that a device also meets the units taken by the devices before
    // it.
    Taken taken;
    for (std::size_t i = 0; i < read.devices.size(); ++i) {
        const DeviceValue at{root, i};
        const ModbusTCPDevice& device = read.devices[i];
        if (auto conflict = name_conflict(at, read)) return conflict;
        if (auto conflict = lines_conflict(at, device, lines)) return conflict;
        if (auto conflict = units_conflict(at, device, lines, taken)) return conflict;
    }
    return std::nullopt;
}

}  // namespace tarn_wick
