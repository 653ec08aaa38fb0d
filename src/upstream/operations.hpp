#pragma once
// One Modbus TCP transaction each on the upstream device, over a connection of its own.
// Every failure throws UpstreamError; there is no retry and no time limit on a live device's
// answer, but a device that has gone (power lost, cable cut) fails the exchange after about 30 s.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_wick {

struct UpstreamError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::uint16_t> upstream_read_holding(std::string host, std::uint16_t address,
                                                 std::uint16_t quantity);
void upstream_write_single(std::string host, std::uint16_t address, std::uint16_t value);
void upstream_write_multiple(std::string host, std::uint16_t address,
                             std::vector<std::uint16_t> values);

}  // namespace tarn_wick
