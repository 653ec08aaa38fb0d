/*
 * One thread waits on the controller ends of all the pseudo-terminals and copies what arrives on
 * one to the others. The constructor opens the pipe and the drops before it starts the thread,
 * which can then use them without a lock because they stay unchanged until it is joined. The
 * destructor writes to the pipe to wake the thread, joins it, and only then closes the
 * descriptors.
 */
#include "support/bus_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace tarn_wick::testing {

BusRelay::BusRelay(std::size_t drops) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the relay's pipe");
    for (std::size_t i = 0; i < drops; ++i) drops_.push_back(harness::open_raw_pty());
    thread_ = std::thread([this] { relay(); });
}

BusRelay::~BusRelay() {
    [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
    thread_.join();
    for (const harness::RawPty& drop : drops_) {
        ::close(drop.controller);
        ::close(drop.device);
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void BusRelay::relay() {
    // The wake pipe takes entry 0, so drop i is polled at entry i + 1.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    for (const harness::RawPty& drop : drops_) fds.push_back({drop.controller, POLLIN, 0});
    std::array<unsigned char, 512> buffer{};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        for (std::size_t from = 0; from < drops_.size(); ++from) {
            if ((fds[from + 1].revents & POLLIN) == 0) continue;
            const ssize_t got = ::read(drops_[from].controller, buffer.data(), buffer.size());
            if (got <= 0) continue;
            for (std::size_t to = 0; to < drops_.size(); ++to) {
                if (to == from) continue;
                [[maybe_unused]] auto sent =
                    ::write(drops_[to].controller, buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
}

}  // namespace tarn_wick::testing
