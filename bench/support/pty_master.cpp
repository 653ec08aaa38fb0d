/*
 * Plays the master of a serial line over a pseudo-terminal whose two ends it opens and closes
 * itself. answer_to_read() sends one request and collects what comes back; read_registers() checks
 * that answer. Requests must follow one another, since they share one descriptor and late bytes
 * would be taken for the next answer.
 */
#include "support/pty_master.hpp"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "modbus/crc16.hpp"

namespace tarn_wick::bench {

PtyMaster::PtyMaster() {
    char name[128];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path_ = name;
}

PtyMaster::~PtyMaster() {
    ::close(master_);
    ::close(slave_);
}

bool PtyMaster::read_registers(int count, std::uint8_t unit) const {
    const auto response = answer_to_read(count, unit);
    // Unit, function, byte count and CRC take 5 bytes, so 10 registers need 25.
    return response.size() == 5 + 2 * static_cast<std::size_t>(count) && response[1] == 0x03 &&
           modbus::crc_matches(response);
}

std::vector<std::uint8_t> PtyMaster::answer_to_read(int count, std::uint8_t unit,
                                                    std::uint8_t function) const {
    // The quantity's high byte is fixed at 0, so `count` must fit in the low one.
    std::vector<std::uint8_t> request{unit, function, 0, 0, 0, static_cast<std::uint8_t>(count)};
    modbus::append_crc(request);
    if (::write(master_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return {};
    // An exception answer is 5 bytes long; the values' answer is known from the count.
    std::vector<std::uint8_t> response(5 + 2 * static_cast<std::size_t>(count));
    std::size_t have = 0;
    pollfd ready{.fd = master_, .events = POLLIN, .revents = 0};
    while (have < response.size() && ::poll(&ready, 1, 5000) == 1) {
        const ssize_t n = ::read(master_, response.data() + have, response.size() - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        // The length can be cut only once the function byte is there: 0x83 in answer to 0x03 makes
        // 5 bytes enough.
        if (have >= 2 && (response[1] & 0x80) != 0) response.resize(5);
    }
    // A timeout leaves a shorter answer, or an empty one, for the caller to judge by its size.
    response.resize(std::min(have, response.size()));
    return response;
}

}  // namespace tarn_wick::bench
