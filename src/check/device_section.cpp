/*
 * Builds the sections that explain each configured device, and the lines that show where the units
 * of one serial line go. device_sections first reduces the server entries to the serial lines
 * served. For each device it then gathers the names of the lines that route to it, describes its
 * settings and tries a real connection. The devices are tried one after another, and the sections
 * are returned only when the last attempt has ended. route_settings describes routes from the
 * configuration and makes no such attempt.
 */
#include "check/device_section.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "gateway/failure_answer.hpp"
#include "upstream/upstream_connection.hpp"

namespace tarn_wick {

namespace {

using namespace std::chrono_literals;

// A run waits as long as the device's limit allows; the check waits this long at most.
constexpr auto connect_wait = 5s;

// When the request's own unit is passed on, the text says so, because a bare number would look
// like a configured one.
std::string unit_sent_text(const ModbusTCPDevice& device, std::uint8_t unit) {
    if (std::holds_alternative<RequestUnit>(device.upstream_unit))
        return fmt::format("unit id sent {} (the request's own)", unit);
    return fmt::format("unit id sent {}", unit_sent(device.upstream_unit, unit));
}

std::string connection_name(UpstreamConnectionMode mode) {
    switch (mode) {
        case UpstreamConnectionMode::per_line:
            return "per-line";
        case UpstreamConnectionMode::shared:
            return "shared";
        case UpstreamConnectionMode::per_request:
            // Leaves the switch for the return below, which also gives the function a result for a
            // value outside the enumerators.
            break;
    }
    return "per-request";
}

std::string limit_text(std::optional<std::uint32_t> limit_ms) {
    return limit_ms ? fmt::format("time limit {} ms", *limit_ms) : std::string("no time limit");
}

std::string connection_text(UpstreamConnectionMode mode) {
    switch (mode) {
        case UpstreamConnectionMode::per_line:
            return "one connection kept for each serial line that routes to it, opened by its "
                   "first exchange and reopened after a failure";
        case UpstreamConnectionMode::shared:
            return "one connection kept for all serial lines that route to it, whose exchanges "
                   "take turns in arrival order";
        case UpstreamConnectionMode::per_request:
            break;
    }
    return "a new connection per request, closed after its answer";
}

// The first served entry of each name: a later entry of a name never runs.
std::vector<const ModbusRTUServer*> served_lines(const std::vector<ServerCfg>& servers) {
    std::vector<const ModbusRTUServer*> lines;
    for (const ServerCfg& entry : servers) {
        const auto* rtu = std::get_if<ModbusRTUServer>(&entry);
        // Compares with the lines kept so far, so the order of the configuration is preserved. Of
        // two entries for server "a" the second is skipped, even if its other settings differ. The
        // pointers refer into servers, which must outlive the result.
        if (rtu != nullptr && std::ranges::none_of(lines, [&](const ModbusRTUServer* line) {
                return line->server == rtu->server;
            }))
            lines.push_back(rtu);
    }
    return lines;
}

std::vector<std::string> settings_of(const ModbusTCPDevice& device, bool gateway_exceptions,
                                     const std::vector<std::string>& lines) {
    // These texts describe the device as a whole. Where the unit sent is not the request's own,
    // unit_sent therefore gets 0 in place of a request's unit.
    std::vector<std::string> settings{
        fmt::format("address {}, units {} on {}", device.host, fmt::join(device.units, ", "),
                    lines.empty() ? std::string("no line")
                                  : fmt::format("line {}", fmt::join(lines, ", "))),
        std::holds_alternative<RequestUnit>(device.upstream_unit)
            ? std::string("unit id sent: each request's own unit address")
            : fmt::format("unit id sent {}", unit_sent(device.upstream_unit, 0)),
        connection_text(device.connection),
        device.response_timeout_ms
            ? fmt::format("time limit: {} ms from each request's arrival, connect and any wait "
                          "for other exchanges included; then the request fails",
                          *device.response_timeout_ms)
            : std::string("time limit: none for a device that is there; one that has vanished "
                          "fails the exchange after about 30 s")};
    // Added only when the setting is on, so the list has four or five entries.
    if (gateway_exceptions)
        settings.push_back(
            "failures answered with 0x0A (no connection could be opened) or 0x0B (no valid "
            "answer); the device's own exception codes pass unchanged");
    return settings;
}

// The connection a routed request would open first, within the check's own wait at most.
CheckOutcome connect_check(const ModbusTCPDevice& device, bool gateway_exceptions) {
    // The steady clock keeps both the deadline and the measured time unaffected by changes to the
    // system time.
    const auto started = std::chrono::steady_clock::now();
    const auto opened = UpstreamConnection::open(device.host, started + connect_wait);
    // A failure becomes a failed check, not an error of the whole run, so the remaining devices
    // are still examined. The message takes its exception code from failure_answer, which is given
    // the same gateway_exceptions value that chose the settings text.
    if (!opened)
        return failed(fmt::format(
            "no connection to the device at {} within {} s: {}; a request routed to it would be "
            "answered with exception 0x{:02X}",
            device.host, connect_wait.count(), opened.error().description,
            static_cast<unsigned>(failure_answer(opened.error(), gateway_exceptions))));
    // The cast drops fractions, so an attempt of 0.8 ms is reported as 0 ms.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return passed(fmt::format("a connection to the device at {} was opened in {} ms", device.host,
                              took.count()));
}

CheckSection device_section(const ModbusTCPDevice& device, std::size_t number,
                            const std::vector<const ModbusRTUServer*>& served,
                            bool gateway_exceptions) {
    std::vector<std::string> lines;
    for (const ModbusRTUServer* line : served)
        if (routed_on(device, line->server)) lines.push_back(line->server);
    // The connection attempt runs while this initialiser is evaluated, so building a section can
    // block for the length of connect_wait.
    CheckSection section{
        fmt::format("Routed device \"{}\" ([[devices]] entry {})", device.name, number),
        settings_of(device, gateway_exceptions, lines),
        {},
        {connect_check(device, gateway_exceptions)}};
    // Either gap is enough: without a line no request reaches the device, and without units no
    // request can select it. This is a warning and leaves the connection check's result as it is.
    if (lines.empty() || device.units.empty())
        section.warnings.push_back(
            "no serial line routes a unit to this device: it is never asked anything");
    return section;
}

}  // namespace

std::vector<std::string> route_settings(const ModbusRTUServer& line,
                                        const std::vector<ModbusTCPDevice>& devices) {
    // The map sorts the output by unit, and emplace keeps the entry already there. If two devices
    // on this line both list unit 5, the one earlier in devices is shown for it and the later one
    // is ignored for that unit.
    std::map<std::uint8_t, const ModbusTCPDevice*> routes;
    for (const ModbusTCPDevice& device : devices)
        if (routed_on(device, line.server))
            for (const std::uint8_t unit : device.units) routes.emplace(unit, &device);
    std::vector<std::string> settings;
    for (const auto& [unit, device] : routes)
        settings.push_back(fmt::format("unit {} -> device \"{}\" at {}, {}, {}, {}", unit,
                                       device->name, device->host, unit_sent_text(*device, unit),
                                       connection_name(device->connection),
                                       limit_text(device->response_timeout_ms)));
    return settings;
}

std::vector<CheckSection> device_sections(const std::vector<ModbusTCPDevice>& devices,
                                          const std::vector<ServerCfg>& servers,
                                          const ClientCfg& client) {
    const auto served = served_lines(servers);
    std::vector<CheckSection> sections;
    // Numbers start at 1, so devices[0] is titled entry 1. With three unreachable devices the
    // waits add up, to about 15 s if each uses its full 5 s.
    for (std::size_t i = 0; i < devices.size(); ++i)
        sections.push_back(
            device_section(devices[i], i + 1, served, gateway_exceptions_of(devices[i], client)));
    return sections;
}

}  // namespace tarn_wick
