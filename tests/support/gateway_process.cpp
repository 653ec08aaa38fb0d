/*
 * Builds the gateway's configuration as TOML text and speaks Modbus RTU to it through libmodbus.
 * The text functions each return one table ending in a newline, so their results can be joined
 * into a whole file. The master opens its line in the constructor and keeps one context for all
 * requests; failures of a request come back as errno values, not exceptions.
 */
#include "support/gateway_process.hpp"

#include <modbus/modbus.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarn_wick::testing {

std::string tcp_client(const std::string& host) {
    return "[client]\nclient_type = \"ModbusTCP\"\nhost = \"" + host +
           "\"\nport = 502\nunit_id = 1\n";
}

std::string rtu_server(const std::string& name, const std::filesystem::path& port, int id,
                       const std::string& type, int baud_rate) {
    return "[[servers]]\nserver = \"" + name + "\"\nserver_type = \"" + type + "\"\nport = \"" +
           port.string() + "\"\nbaudrate = " + std::to_string(baud_rate) +
           "\nid = " + std::to_string(id) + "\nstopbits = 1\nbytesize = 8\nparity = \"None\"\n";
}

std::string db_settings(const std::filesystem::path& file, const std::string& registers,
                        int interval) {
    // `registers` goes in unquoted, so the caller passes a complete TOML value, while the file
    // name is quoted here.
    return "[db_settings]\ndb_type = \"sqlite\"\nfilename = \"" + file.string() +
           "\"\nregisters = " + registers + "\ninterval = " + std::to_string(interval) + "\n";
}

RtuMaster::RtuMaster(const std::filesystem::path& device, int unit, int response_seconds)
    : ctx_(modbus_new_rtu(device.c_str(), 19200, 'N', 8, 1)) {
    // Both failures share this path, because modbus_free accepts a null context. Freeing here is
    // needed since the destructor does not run after a throw.
    if (ctx_ == nullptr || modbus_connect(ctx_) != 0) {
        modbus_free(ctx_);
        throw std::runtime_error("cannot open " + device.string());
    }
    modbus_set_slave(ctx_, unit);
    modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(response_seconds), 0);
}

RtuMaster::~RtuMaster() {
    modbus_close(ctx_);
    modbus_free(ctx_);
}

void RtuMaster::set_unit(int unit) {
    modbus_set_slave(ctx_, unit);
}

std::expected<std::vector<std::uint16_t>, int> RtuMaster::read(int address, int count) {
    std::vector<std::uint16_t> values(static_cast<std::size_t>(count));
    // libmodbus returns the number of registers read, or -1 with errno set.
    if (modbus_read_registers(ctx_, address, count, values.data()) != count)
        return std::unexpected(errno);
    return values;
}

int RtuMaster::write(int address, int value) {
    // One register written is success. The cast keeps the low 16 bits, so 65537 goes out as 1.
    return modbus_write_register(ctx_, address, static_cast<std::uint16_t>(value)) == 1 ? 0 : errno;
}

int RtuMaster::report_server_id() {
    std::uint8_t answer[MODBUS_MAX_PDU_LENGTH];
    return modbus_report_slave_id(ctx_, sizeof answer, answer) < 0 ? errno : 0;
}

void RtuMaster::send_noise(const std::vector<std::uint8_t>& bytes) {
    // Writing to the descriptor directly bypasses libmodbus, which would otherwise add the unit
    // address and the CRC.
    const auto written = ::write(modbus_get_socket(ctx_), bytes.data(), bytes.size());
    if (written != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write noise on the line");
}

}  // namespace tarn_wick::testing
