#include "support/pty_master.hpp"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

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

bool PtyMaster::read_registers(int count) const {
    std::vector<std::uint8_t> request{1, 0x03, 0, 0, 0, static_cast<std::uint8_t>(count)};
    modbus::append_crc(request);
    if (::write(master_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return false;
    std::vector<std::uint8_t> response(5 + 2 * static_cast<std::size_t>(count));
    std::size_t have = 0;
    pollfd ready{.fd = master_, .events = POLLIN, .revents = 0};
    while (have < response.size() && ::poll(&ready, 1, 5000) == 1) {
        const ssize_t n = ::read(master_, response.data() + have, response.size() - have);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return have == response.size() && response[1] == 0x03 && modbus::crc_matches(response);
}

}  // namespace tarn_wick::bench
