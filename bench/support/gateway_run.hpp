#pragma once
// tarn-wick started for a benchmark: a configuration with one RTU server per line, all with unit
// address 1, in front of one Modbus TCP device.

#include <memory>
#include <string>
#include <vector>

#include "harness/child_process.hpp"
#include "harness/temp_dir.hpp"
#include "sim_device/tcp_device.hpp"

namespace tarn_wick::bench {

// `client_lines` are added to the [client] table as they are, one TOML line each, so that a run
// can choose settings of the upstream client ("connection = ..."), and `server_lines` to every
// [[servers]] table ("functions = ..."). The logger samples `logged_registers` (a TOML array)
// every second; `tables` come after every other table.
std::string gateway_config(const sim::TcpDevice& device, const std::vector<std::string>& lines,
                           const std::vector<std::string>& client_lines,
                           const std::filesystem::path& dir,
                           const std::string& logged_registers = "[]",
                           const std::string& tables = "",
                           const std::vector<std::string>& server_lines = {});

// Starts `binary -q` on that configuration and waits until every line is served; throws
// std::runtime_error with the gateway's standard error when it does not come up.
std::unique_ptr<harness::ChildProcess> start_tarn_wick(
    const std::string& binary, const harness::TempDir& dir, const sim::TcpDevice& device,
    const std::vector<std::string>& lines, const std::vector<std::string>& client_lines = {},
    const std::string& logged_registers = "[]", const std::string& tables = "",
    const std::vector<std::string>& server_lines = {});

}  // namespace tarn_wick::bench
