/*
 * Puts into words what a line's set of forwarded function codes means for its master: how the set
 * differs from the default, which broadcast writes it holds, and where a device's exceptions would
 * arrive as 0x02. The functions share no state. They work from the records passed in, where the
 * set is indexed by function code, so bit 6 stands for 0x06.
 */
#include "check/forwarded_functions.hpp"

#include <fmt/format.h>

#include <vector>

#include "modbus/function_names.hpp"

namespace tarn_wick {

namespace {

std::string hex_code(std::size_t code) {
    return fmt::format("0x{:02X}", code);
}

// "a", "a or b", "a, b or c".
std::string either_of(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Of three items, i = 1 adds a comma and i = 2, where i + 1 equals the size, adds " or ".
        // An empty list gives an empty text.
        if (i > 0) text += i + 1 == items.size() ? " or " : ", ";
        text += items[i];
    }
    return text;
}

// True when at least one code outside the default set is on. A list that merely drops codes, such
// as 0x03 alone, does not widen and so draws no warning.
bool widens(const FunctionSet& functions) {
    return (functions & ~default_functions).any();
}

}  // namespace

std::optional<std::string> forwarded_functions_setting(const ModbusRTUServer& server) {
    const FunctionSet& functions = server.functions;
    if (functions == default_functions) return std::nullopt;
    // With bit 0 known to be clear, the count alone proves that the other bits are set, which
    // spares the reader a list of 127 codes.
    if (functions.count() == functions.size() - 1 && !functions.test(0))
        return "forwards every function code, 0x01 to 0x7F";
    if (functions.none()) return "forwards no function code: every request is answered with 0x01";
    std::vector<std::string> names;
    for (std::size_t code = 1; code < functions.size(); ++code) {
        if (!functions.test(code)) continue;
        const std::string_view name = modbus::function_name(static_cast<std::uint8_t>(code));
        names.push_back(name.empty() ? hex_code(code) : fmt::format("{} {}", hex_code(code), name));
    }
    std::string text = "forwards ";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + names[i];
    return text + "; any other code is answered with exception 0x01";
}

std::string broadcast_writes(const ModbusRTUServer& server) {
    std::vector<std::string> writes;
    for (std::size_t code = 1; code < server.functions.size(); ++code)
        if (server.functions.test(code) && modbus::broadcast_write(static_cast<std::uint8_t>(code)))
            writes.push_back(hex_code(code));
    return either_of(writes);
}

std::vector<std::string> forwarded_functions_warnings(const ModbusRTUServer& server,
                                                      const ClientCfg& client,
                                                      const std::vector<ModbusTCPDevice>& devices) {
    std::vector<std::string> warnings;
    if (!widens(server.functions)) return warnings;
    // Null when the client is of another kind; the line's own unit then gets no warning, while the
    // routed devices below are still looked at.
    const auto* tcp = std::get_if<ModbusTCPClient>(&client);
    if (tcp != nullptr && !tcp->gateway_exceptions)
        warnings.push_back(
            "functions forwards codes beyond 0x03, 0x06 and 0x10 without gateway_exceptions = "
            "true in [client]: every exception of the device, a function it does not know "
            "included, reaches the master as 0x02");
    for (const ModbusTCPDevice& device : devices)
        if (routed_on(device, server.server) && !device.units.empty() &&
            !gateway_exceptions_of(device, client))
            warnings.push_back(fmt::format(
                "functions forwards codes beyond 0x03, 0x06 and 0x10 to device \"{}\" without "
                "gateway_exceptions = true for it: every exception of that device, a function it "
                "does not know included, reaches the master as 0x02",
                device.name));
    return warnings;
}

}  // namespace tarn_wick
