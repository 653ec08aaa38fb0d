/*
 * Plays a Modbus RTU slave on a serial device, with a background thread that gathers whatever the
 * line carries and answers the requests meant for its unit. Requests are found by content, not by
 * the silent gaps between frames: a position counts as a request when unit, function, length and
 * CRC all fit. Written values are not stored, and the value read from a register depends only on
 * its address.
 */
#include "harness/bus_slave.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <stdexcept>

#include "modbus/crc16.hpp"

namespace tarn_wick::harness {

namespace {
constexpr std::uint8_t read_holding = 0x03;
constexpr std::uint8_t write_multiple = 0x10;
constexpr std::size_t longest_request = 256;

// The length of the request of `function` that starts at `at`, once enough of it is there to
// tell.
std::optional<std::size_t> request_length(const std::vector<std::uint8_t>& heard, std::size_t at) {
    // Unit, function, two bytes each of address and count, and the CRC make 8. A write adds a byte
    // count at offset 6 and the data: two registers give 9 + 4 = 13. The caller has already
    // checked that the function byte is there.
    if (heard[at + 1] == read_holding) return 8;
    if (heard.size() <= at + 6) return std::nullopt;
    return 9 + std::size_t{heard[at + 6]};
}
}  // namespace

BusSlave::BusSlave(const std::string& path, std::uint8_t unit)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)), unit_(unit) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    // Started last, since serve() polls the descriptor straight away.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

BusSlave::~BusSlave() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
}

void BusSlave::serve(const std::stop_token& stop) {
    std::vector<std::uint8_t> heard;
    while (!stop.stop_requested()) {
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 50) <= 0) continue;  // wakes to see whether it is stopped
        std::uint8_t chunk[256];
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got <= 0) continue;
        heard.insert(heard.end(), chunk, chunk + got);
        answer_requests_in(heard);
    }
}

// Tries each offset in turn, so other units' traffic is stepped over a byte at a time. A request
// cut off by the end of the buffer stays there and is tried again after the next read.
void BusSlave::answer_requests_in(std::vector<std::uint8_t>& heard) {
    for (std::size_t at = 0; at + 1 < heard.size();) {
        const bool ours = heard[at] == unit_ &&
                          (heard[at + 1] == read_holding || heard[at + 1] == write_multiple);
        const auto length = ours ? request_length(heard, at) : std::nullopt;
        // The length test must come before the CRC, which would otherwise reach past the bytes
        // heard.
        if (!length || at + *length > heard.size() ||
            !modbus::crc_matches(std::span(heard).subspan(at, *length))) {
            ++at;
            continue;
        }
        const auto response = answer(heard, at, *length);
        [[maybe_unused]] auto sent = ::write(fd_, response.data(), response.size());
        // Drops the answered request and everything before it, so that it is not answered twice;
        // the scan then restarts on what is left.
        heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(at + *length));
        at = 0;
    }
    // What may still be the start of a request.
    if (heard.size() >= longest_request)
        heard.erase(heard.begin(), heard.end() - static_cast<std::ptrdiff_t>(longest_request - 1));
}

// Builds the reply from the request in place, so it must run before the buffer is erased. A write
// is confirmed by its first six bytes under a new CRC. A read of 2 registers at 0x0010 yields byte
// count 4 and the values 0x2010 and 0x2011, high byte first.
std::vector<std::uint8_t> BusSlave::answer(const std::vector<std::uint8_t>& heard, std::size_t at,
                                           std::size_t length) const {
    const std::span<const std::uint8_t> request(heard.data() + at, length);
    std::vector<std::uint8_t> response;
    if (request[1] == write_multiple) {
        response.assign(request.begin(), request.begin() + 6);
    } else {
        const int address = request[2] << 8 | request[3];
        const int count = request[4] << 8 | request[5];
        response = {unit_, read_holding, static_cast<std::uint8_t>(2 * count)};
        for (int i = 0; i < count; ++i) {
            const int value = 0x2000 + address + i;
            response.push_back(static_cast<std::uint8_t>(value >> 8));
            response.push_back(static_cast<std::uint8_t>(value));
        }
    }
    modbus::append_crc(response);
    return response;
}

}  // namespace tarn_wick::harness
