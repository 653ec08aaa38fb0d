/*
 * Writes a gateway's TOML configuration as plain text and launches the binary on it.
 * start_tarn_wick() passes its arguments on to gateway_config(), stores the text in the caller's
 * directory and hands back the child process only after its start-up messages have been seen. The
 * caller then owns that process.
 */
#include "support/gateway_run.hpp"

#include <chrono>
#include <stdexcept>

namespace tarn_wick::bench {

std::string gateway_config(const sim::TcpDevice& device, const std::vector<std::string>& lines,
                           const std::vector<std::string>& client_lines,
                           const std::filesystem::path& dir, const std::string& logged_registers,
                           const std::string& tables,
                           const std::vector<std::string>& server_lines) {
    std::string text = "[client]\nclient_type = \"ModbusTCP\"\nhost = \"" + device.host() +
                       "\"\nport = " + std::to_string(device.port()) + "\nunit_id = 1\n";
    // These have to come before the next table header, because a TOML key belongs to the table
    // opened last.
    for (const auto& line : client_lines) text += line + "\n";
    text += "\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += "[[servers]]\nserver = \"bench" + std::to_string(i) +
                "\"\nserver_type = \"ModbusRTU\"\nport = \"" + lines[i] +
                "\"\nbaudrate = 115200\nid = 1\nstopbits = 1\nbytesize = 8\nparity = \"None\"\n";
        for (const auto& line : server_lines) text += line + "\n";
        text += "\n";
    }
    // `tables` goes after `interval`, since a header in it would otherwise take that key away from
    // [db_settings].
    return text + "[db_settings]\ndb_type = \"sqlite\"\nfilename = \"" +
           (dir / "bench.db").string() + "\"\nregisters = " + logged_registers +
           "\ninterval = 1\n" + tables;
}

std::unique_ptr<harness::ChildProcess> start_tarn_wick(
    const std::string& binary, const harness::TempDir& dir, const sim::TcpDevice& device,
    const std::vector<std::string>& lines, const std::vector<std::string>& client_lines,
    const std::string& logged_registers, const std::string& tables,
    const std::vector<std::string>& server_lines) {
    // Counts over the whole process (config1.toml, config2.toml and so on), so gateways started in
    // one directory keep separate configurations; the database path is the same bench.db for them
    // all.
    static int runs = 0;
    const std::string config = dir.write("config" + std::to_string(++runs) + ".toml",
                                         gateway_config(device, lines, client_lines, dir.path(),
                                                        logged_registers, tables, server_lines));
    auto gateway = std::make_unique<harness::ChildProcess>(
        binary, std::vector<std::string>{"-q", "-c", config});
    // The message is awaited once per line, so two lines need it twice, within 20 s.
    if (!gateway->wait_for_out("Starting up server...\n", std::chrono::seconds(20),
                               static_cast<int>(lines.size())))
        throw std::runtime_error("tarn-wick did not start: " + gateway->err());
    return gateway;
}

}  // namespace tarn_wick::bench
