#pragma once
// One Modbus TCP transaction on the upstream device, over a connection of its own that is opened
// and closed on a worker thread made for it. There is no retry; a live device's answer is waited
// for as long as the time limit allows (without one, for ever), while a device that has gone
// (power lost, cable cut) fails the exchange after about 30 s.

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "upstream/upstream_connection.hpp"

namespace tarn_wick {

// Where a request goes and how long it may take.
struct UpstreamTarget {
    std::string host;         // numeric socket address with its port
    std::uint8_t unit = 255;  // the unit identifier every request carries
    std::optional<std::uint32_t> time_limit_ms = std::nullopt;  // connect included; none: no limit
};

// Blocks for the whole exchange. A failure is also written as the worker's diagnostic line. A
// worker thread that cannot be created throws std::system_error "failed to spawn thread".
std::expected<UpstreamValues, UpstreamFailure> upstream_exchange(const UpstreamTarget& target,
                                                                 UpstreamRequest request);

// The same exchanges with unit 255 and no time limit, for callers that want a failure thrown
// (as UpstreamError, with the failure's description) and no worker thread.
struct UpstreamError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::uint16_t> upstream_read_holding(std::string host, std::uint16_t address,
                                                 std::uint16_t quantity);
void upstream_write_single(std::string host, std::uint16_t address, std::uint16_t value);
void upstream_write_multiple(std::string host, std::uint16_t address,
                             std::vector<std::uint16_t> values);

}  // namespace tarn_wick
