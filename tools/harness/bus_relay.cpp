/*
 * Copies bytes between pseudo-terminals on one background thread, which polls the controller side
 * of every drop. A chunk read from one drop is written to all the others, at once or paced by the
 * baud rate, before the next drop is read. A pipe in the same poll set ends the thread when the
 * relay is destroyed.
 */
#include "harness/bus_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace tarn_wick::harness {

BusRelay::BusRelay(std::size_t drops, std::uint32_t baud_rate) : baud_rate_(baud_rate) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the relay's pipe");
    for (std::size_t i = 0; i < drops; ++i) drops_.push_back(open_raw_pty());
    thread_ = std::thread([this] { relay(); });
}

BusRelay::~BusRelay() {
    [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
    // The thread uses these descriptors until it ends, so closing comes after the join. A chunk
    // being paced is finished first: 512 bytes at 9600 baud take about 0.6 s.
    thread_.join();
    for (const RawPty& drop : drops_) {
        ::close(drop.controller);
        ::close(drop.device);
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void BusRelay::relay() {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    for (const RawPty& drop : drops_) fds.push_back({drop.controller, POLLIN, 0});
    std::array<unsigned char, 512> buffer{};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        for (std::size_t from = 0; from < drops_.size(); ++from) {
            // Slot 0 is the wake pipe, so drop 0 is polled in slot 1.
            if ((fds[from + 1].revents & POLLIN) == 0) continue;
            const ssize_t got = ::read(drops_[from].controller, buffer.data(), buffer.size());
            if (got > 0) pass_on(from, buffer.data(), static_cast<std::size_t>(got));
        }
    }
}

// One sender at a time, as on a half-duplex bus: while one drop's bytes are on the wire, the
// others' wait in their pseudo-terminals.
void BusRelay::pass_on(std::size_t from, const unsigned char* bytes, std::size_t count) {
    using Clock = std::chrono::steady_clock;
    // At 9600 baud this is 11,000,000,000 / 9600 = 1,145,833 ns. The product does not fit in 32
    // bits, hence the 64-bit factor.
    const auto character = std::chrono::nanoseconds(
        baud_rate_ == 0 ? 0 : 11 * std::uint64_t{1'000'000'000} / baud_rate_);
    const std::size_t step = baud_rate_ == 0 ? count : 1;
    // Deadlines add up from one start time, so a late wake-up does not delay all the bytes after
    // it.
    auto due = Clock::now();
    for (std::size_t at = 0; at < count; at += step) {
        due += character;
        std::this_thread::sleep_until(due);
        for (std::size_t to = 0; to < drops_.size(); ++to) {
            if (to == from) continue;
            [[maybe_unused]] auto sent = ::write(drops_[to].controller, bytes + at, step);
        }
    }
}

}  // namespace tarn_wick::harness
