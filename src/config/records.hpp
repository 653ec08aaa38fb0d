#pragma once
// The configuration records: plain values that own their texts and lists.

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/socket_address.hpp"

namespace tarn_wick {

// How upstream connections are held: one per request, one kept per line, or one kept for all.
enum class UpstreamConnectionMode { per_request, per_line, shared };

// The unit identifier sent upstream in place of a fixed number: the serial request's own unit
// address (the logger's samples carry the client's `unit_id`).
struct RequestUnit {
    bool operator==(const RequestUnit&) const = default;
};
using UpstreamUnit = std::variant<std::uint8_t, RequestUnit>;

// The unit identifier that goes upstream for a request that arrived for `request_unit`.
inline std::uint8_t unit_sent(const UpstreamUnit& upstream, std::uint8_t request_unit) {
    const auto* fixed = std::get_if<std::uint8_t>(&upstream);
    return fixed != nullptr ? *fixed : request_unit;
}

struct ModbusTCPClient {
    std::string client_type;
    std::string host;  // numeric socket address with port, e.g. "192.168.1.20:502" or "[::1]:502"
    std::uint32_t port = 0;
    std::uint8_t unit_id = 0;
    // Optional keys; their defaults are the gateway's behaviour without them.
    UpstreamConnectionMode connection = UpstreamConnectionMode::per_request;
    std::optional<std::uint32_t> response_timeout_ms =
        std::nullopt;                 // connect included; none: no limit
    bool gateway_exceptions = false;  // 0x0A/0x0B and the device's own codes
    UpstreamUnit upstream_unit = std::uint8_t{255};
    bool operator==(const ModbusTCPClient&) const = default;
};

struct ModbusRTUClient {
    std::string client_type;
    std::string port;
    std::uint32_t baudrate = 0;
    std::uint8_t id = 0;
    std::uint32_t stopbits = 0;
    std::uint32_t bytesize = 0;
    std::string parity;
    bool operator==(const ModbusRTUClient&) const = default;
};

using ClientCfg = std::variant<ModbusTCPClient, ModbusRTUClient>;

// A Modbus TCP device beside the client that some unit addresses of the lines are routed to.
struct ModbusTCPDevice {
    std::string name;
    std::string host;  // a numeric socket address with port, as the client's
    std::vector<std::uint8_t> units;
    // Optional keys: the lines the units are routed on (none: every line), and the client's
    // settings with their own defaults; gateway_exceptions unset is the client's value.
    std::optional<std::vector<std::string>> lines = std::nullopt;
    UpstreamUnit upstream_unit = RequestUnit{};
    UpstreamConnectionMode connection = UpstreamConnectionMode::per_request;
    std::optional<std::uint32_t> response_timeout_ms = std::nullopt;
    std::optional<bool> gateway_exceptions = std::nullopt;
    bool operator==(const ModbusTCPDevice&) const = default;
};

// Whether the device's units are routed on the serial line named `line`.
inline bool routed_on(const ModbusTCPDevice& device, const std::string& line) {
    return !device.lines || std::ranges::find(*device.lines, line) != device.lines->end();
}

// The device's `gateway_exceptions`, or else the client's (a Modbus RTU client has none).
inline bool gateway_exceptions_of(const ModbusTCPDevice& device, const ClientCfg& client) {
    const auto* tcp = std::get_if<ModbusTCPClient>(&client);
    return device.gateway_exceptions.value_or(tcp != nullptr && tcp->gateway_exceptions);
}

// What a line does with a request for a unit address other than its own, and with a broadcast.
enum class OtherUnits { answer, silent };

// The function codes a line forwards upstream, bit N for code N (1 to 127); a request of any
// other code is refused with exception 0x01.
using FunctionSet = std::bitset<128>;
inline constexpr FunctionSet default_functions{(1ull << 0x03) | (1ull << 0x06) | (1ull << 0x10)};

struct ModbusRTUServer {
    std::string server;
    std::string server_type;
    std::string port;
    std::uint32_t baudrate = 0;
    std::uint8_t id = 0;
    std::uint32_t stopbits = 0;
    std::uint32_t bytesize = 0;
    std::string parity;
    OtherUnits other_units = OtherUnits::answer;  // optional key
    FunctionSet functions = default_functions;    // optional key
    // Optional, for half-duplex RS-485 lines; left out, the line runs as a plain serial line.
    bool rs485 = false;  // the kernel turns the line driver around (RTS while sending)
    bool rs485_rts_active_low = false;
    std::uint32_t rs485_delay_before_send_ms = 0;
    std::uint32_t rs485_delay_after_send_ms = 0;
    bool echo = false;  // the line hands our own transmissions back to us
    std::uint32_t reply_delay_ms = 0;
    bool operator==(const ModbusRTUServer&) const = default;
};

struct ModbusTCPServer {
    std::string server;
    std::string server_type;
    std::uint32_t port = 0;
    std::uint8_t unit_id = 0;
    bool operator==(const ModbusTCPServer&) const = default;
};

using ServerCfg = std::variant<ModbusRTUServer, ModbusTCPServer>;

struct DBSettings {
    std::string db_type;
    std::string filename;
    std::vector<std::int32_t> registers;
    std::uint32_t interval = 0;
    // The server database that the rows are copied to (a libpq connection text), and the name of
    // this box there (absent: the host name). No server: no replication.
    std::optional<std::string> replicate_to = std::nullopt;
    std::optional<std::string> replicate_as = std::nullopt;
    bool operator==(const DBSettings&) const = default;
};

// Where the HTTP endpoint of the metrics and the status page listens.
struct MetricsSettings {
    SocketAddress listen;
    bool operator==(const MetricsSettings&) const = default;
};

struct ConfigSet {
    ClientCfg client;
    std::vector<ServerCfg> servers;
    DBSettings db_settings;
    std::optional<MetricsSettings> metrics = std::nullopt;  // none: no socket is opened
    std::vector<ModbusTCPDevice> devices = {};              // none: every unit is the client's
    bool operator==(const ConfigSet&) const = default;
};

}  // namespace tarn_wick
