/*
 * Formats configuration records into operator texts and leaves the printing to the caller.
 */
#include "service/startup_report.hpp"

#include <fmt/format.h>

namespace tarn_wick {

namespace {
std::string describe(const ModbusTCPClient& c) {
    return fmt::format("Type: {}, host: {}, port: {}, id: {}", c.client_type, c.host, c.port,
                       c.unit_id);
}

std::string describe(const ModbusRTUClient& c) {
    return fmt::format(
        "Type: {}, Port: {}, id: {}, baudrate: {}, stopbits: {}, bytesize: {}, parity: {}"
        " - RTU-Client-mode not implemented yet",
        c.client_type, c.port, c.id, c.baudrate, c.stopbits, c.bytesize, c.parity);
}
}  // namespace

std::string client_line(const ClientCfg& client) {
    // The generic lambda is instantiated for each client type and overload resolution picks the
    // matching describe, so a type added to ClientCfg needs an overload of its own before this
    // compiles.
    return std::visit([](const auto& c) { return describe(c); }, client);
}

std::string server_up_line(const ModbusRTUServer& s) {
    return fmt::format("Server up: {} - Server-name: {}, stop bits: {}, bytesize: {}, parity: {}",
                       s.server_type, s.server, s.stopbits, s.bytesize, s.parity);
}

}  // namespace tarn_wick
