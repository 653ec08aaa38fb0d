#pragma once
// The configuration records: plain values that own their texts and lists.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarn_wick {

struct ModbusTCPClient {
    std::string client_type;
    std::string host;  // numeric socket address with port, e.g. "192.168.1.20:502" or "[::1]:502"
    std::uint32_t port = 0;
    std::uint8_t unit_id = 0;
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

struct ModbusRTUServer {
    std::string server;
    std::string server_type;
    std::string port;
    std::uint32_t baudrate = 0;
    std::uint8_t id = 0;
    std::uint32_t stopbits = 0;
    std::uint32_t bytesize = 0;
    std::string parity;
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

struct ConfigSet {
    ClientCfg client;
    std::vector<ServerCfg> servers;
    DBSettings db_settings;
    bool operator==(const ConfigSet&) const = default;
};

}  // namespace tarn_wick
