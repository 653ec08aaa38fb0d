/*
 * Serves reads on a serial line from a background thread. The constructor sets the line up and
 * starts serve(), which gathers a request, checks it and sends what answer() builds from the
 * register values. A pipe carries the order to stop: the destructor writes to it, which wakes the
 * poll() in serve(). The values do not change after construction, so the thread reads them without
 * a lock.
 */
#include "support/memory_slave.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "modbus/crc16.hpp"

namespace tarn_wick::bench {

namespace {
constexpr std::size_t kRequestSize = 8;  // a 0x03 read: unit, function, address, quantity, CRC
}

MemorySlave::MemorySlave(const std::string& line, std::vector<std::uint16_t> values)
    : values_(std::move(values)) {
    line_ = ::open(line.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (line_ < 0 || ::tcgetattr(line_, &settings) != 0 || ::pipe(stop_) != 0) {
        if (line_ >= 0) ::close(line_);
        throw std::runtime_error("cannot open " + line + " for the in-memory slave");
    }
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B115200);
    ::tcsetattr(line_, TCSANOW, &settings);
    // Started last, when the line is raw and both descriptors that serve() polls exist.
    thread_ = std::thread([this] { serve(); });
}

MemorySlave::~MemorySlave() {
    // The join comes before the closing, so the thread can't use a descriptor that is gone. If
    // serve() has already returned, the byte stays unread and join() returns at once.
    [[maybe_unused]] auto written = ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {line_, stop_[0], stop_[1]}) ::close(fd);
}

void MemorySlave::serve() {
    std::uint8_t request[kRequestSize];
    std::size_t have = 0;
    pollfd ready[2] = {{line_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(ready, 2, -1) > 0 && ready[1].revents == 0) {
        const ssize_t n = ::read(line_, request + have, kRequestSize - have);
        if (n <= 0) return;
        have += static_cast<std::size_t>(n);
        // A request may come in pieces, say 3 bytes and then 5; it is judged only when all 8 are
        // there.
        if (have < kRequestSize) continue;
        have = 0;
        if (request[1] != 0x03 || !modbus::crc_matches(request)) continue;
        const auto response = answer(request);
        if (::write(line_, response.data(), response.size()) !=
            static_cast<ssize_t>(response.size()))
            return;
        ::tcdrain(line_);
    }
}

std::vector<std::uint8_t> MemorySlave::answer(const std::uint8_t* request) const {
    // Both fields are big-endian: 00 10 00 02 means address 16, quantity 2, so values_[16] and
    // values_[17] go out in a 9-byte answer.
    const std::size_t address = request[2] << 8 | request[3];
    const std::size_t quantity = request[4] << 8 | request[5];
    std::vector<std::uint8_t> response{request[0], 0x03, static_cast<std::uint8_t>(2 * quantity)};
    for (std::size_t i = address; i < address + quantity; ++i) {
        // Registers past the end of the values read as 0.
        const std::uint16_t value = i < values_.size() ? values_[i] : 0;
        response.push_back(static_cast<std::uint8_t>(value >> 8));
        response.push_back(static_cast<std::uint8_t>(value));
    }
    modbus::append_crc(response);
    return response;
}

}  // namespace tarn_wick::bench
