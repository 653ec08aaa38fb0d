/*
 * Joins two pseudo-terminal pairs with one thread that polls both controllers and an eventfd.
 * Chunks from the gateway side go to the master side first and then back as the echo, while chunks
 * from the master side go one way. The destructor writes to the eventfd and joins the thread
 * before it closes any descriptor the thread uses.
 */
#include "harness/echo_relay.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace tarn_wick::harness {

namespace {
// A test or benchmark run is far shorter; the relay never outlives a forgotten one by much.
constexpr auto lifetime = std::chrono::minutes(10);
constexpr int poll_ms = 100;

void write_all(int fd, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written <= 0) return;  // the other side is gone: the bytes are lost, as on a wire
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}
}  // namespace

// The thread is the last member, so it starts when the pairs and the eventfd it reads are already
// made.
EchoRelay::EchoRelay(Options options)
    : options_(options),
      gateway_(open_raw_pty()),
      master_(open_raw_pty()),
      stop_(::eventfd(0, EFD_CLOEXEC)),
      thread_([this] { relay(); }) {}

EchoRelay::EchoRelay() : EchoRelay(Options{}) {}

EchoRelay::~EchoRelay() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto told = ::write(stop_, &one, sizeof one);  // cannot fail
    thread_.join();
    for (const RawPty* pty : {&gateway_, &master_}) {
        ::close(pty->controller);
        ::close(pty->device);
    }
    ::close(stop_);
}

void EchoRelay::relay() {
    const auto deadline = std::chrono::steady_clock::now() + lifetime;
    std::array<pollfd, 3> watched{
        {{gateway_.controller, POLLIN, 0}, {master_.controller, POLLIN, 0}, {stop_, POLLIN, 0}}};
    while (std::chrono::steady_clock::now() < deadline) {
        // The timeout brings a quiet line back to the deadline check.
        if (::poll(watched.data(), watched.size(), poll_ms) < 0) return;
        if (watched[2].revents != 0) return;
        if (watched[0].revents & POLLIN) copy_from_gateway();
        if (watched[1].revents & POLLIN) copy_from_master();
    }
}

void EchoRelay::copy_from_gateway() {
    std::array<std::uint8_t, 512> bytes;
    const ssize_t count = ::read(gateway_.controller, bytes.data(), bytes.size());
    if (count <= 0) return;
    const auto size = static_cast<std::size_t>(count);
    write_all(master_.controller, bytes.data(), size);
    const auto altered = options_.altered_byte;
    // altered_byte counts from the start of the stream, not of this chunk: with 8 bytes already
    // seen and a chunk of 5, position 10 is index 2 here. The master's copy has gone out by now,
    // so only the echo is inverted.
    if (altered && *altered >= gateway_bytes_ && *altered < gateway_bytes_ + size)
        bytes[*altered - gateway_bytes_] ^= 0xFF;
    gateway_bytes_ += size;
    if (options_.echo) write_all(gateway_.controller, bytes.data(), size);
}

void EchoRelay::copy_from_master() {
    std::array<std::uint8_t, 512> bytes;
    const ssize_t count = ::read(master_.controller, bytes.data(), bytes.size());
    if (count > 0) write_all(gateway_.controller, bytes.data(), static_cast<std::size_t>(count));
}

}  // namespace tarn_wick::harness
