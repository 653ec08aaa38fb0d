#pragma once
// The configuration records: plain values that own their texts and lists.

#include <cstdint>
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
    bool operator==(const DBSettings&) const = default;
};

struct ConfigSet {
    ClientCfg client;
    std::vector<ServerCfg> servers;
    DBSettings db_settings;
    bool operator==(const ConfigSet&) const = default;
};

}  // namespace tarn_wick
