#pragma once
// Pieces for tests that run the built gateway as a process: its configuration text, and a Modbus
// RTU master on the other side of a virtual serial line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

typedef struct _modbus modbus_t;

namespace tarn_wick::testing {

// The configuration's tables, as a user writes them.
std::string tcp_client(const std::string& host);
std::string rtu_server(const std::string& name, const std::filesystem::path& port, int id = 1,
                       const std::string& type = "ModbusRTU", int baud_rate = 19200);
std::string db_settings(const std::filesystem::path& file, const std::string& registers,
                        int interval = 1);

class RtuMaster {
  public:
    // Throws std::runtime_error when the line cannot be opened. `response_seconds` bounds the
    // wait for each answer.
    RtuMaster(const std::filesystem::path& device, int unit, int response_seconds = 10);
    ~RtuMaster();
    RtuMaster(const RtuMaster&) = delete;
    RtuMaster& operator=(const RtuMaster&) = delete;

    // The unit address of the requests from now on.
    void set_unit(int unit);

    // The values read, or the errno of the failure (MODBUS_ENOBASE + code for an exception).
    std::expected<std::vector<std::uint16_t>, int> read(int address, int count);

    // Writes one register; 0, or the errno of the failure.
    int write(int address, int value);

    // Asks for function 0x11, which the gateway does not perform; the errno of the answer.
    int report_server_id();

    // Bytes that are no frame at all, as a noisy line delivers them.
    void send_noise(const std::vector<std::uint8_t>& bytes);

  private:
    modbus_t* ctx_;
};

}  // namespace tarn_wick::testing
