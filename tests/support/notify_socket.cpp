/*
 * Receives service notifications on a Unix datagram socket bound to a given path. Waiting is done
 * with poll, so a read starts only once a datagram is there or the time is up. The search for a
 * particular text repeats the single receive under one overall deadline.
 */
#include "support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tarn_wick::testing {

NotifySocket::NotifySocket(const std::filesystem::path& path)
    : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind " + path.string());
}

NotifySocket::~NotifySocket() {
    ::close(fd_);
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    // Zero means the time ran out and -1 that poll failed; both give nothing.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char text[4096];
    // One recv takes one whole datagram, so notifications are never merged.
    const ssize_t size = ::recv(fd_, text, sizeof text, 0);
    if (size < 0) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::string> NotifySocket::receive_holding(const std::string& text,
                                                         std::chrono::milliseconds timeout) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Rounding down can leave 0 ms, and a deadline just passed gives a negative number, which
        // poll would take as no limit; hence the floor of 1 ms.
        auto message = receive(std::max(left, 1ms));
        // Messages without the text are consumed here, so a later receive does not see them.
        if (message && message->find(text) != std::string::npos) return message;
    }
    return std::nullopt;
}

}  // namespace tarn_wick::testing
