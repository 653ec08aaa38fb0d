#include "service/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tarn_wick {

namespace {

// systemd's notification protocol (sd_notify(3)) is one datagram of newline-separated
// assignments to the AF_UNIX socket that NOTIFY_SOCKET names; a leading '@' names an abstract
// socket. Speaking it directly spares the process libsystemd and the compression and crypto
// libraries it pulls in, which every thread made per request would carry.
void notify(const std::string& socket_name, const std::string& state) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_name.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // A status that does not arrive is no reason to disturb the service.
    (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
}

}  // namespace

std::function<void()> systemd_reporter(std::function<std::string()> status) {
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    if (socket_name == nullptr || (socket_name[0] != '/' && socket_name[0] != '@')) return {};
    return [socket_name = std::string(socket_name), status = std::move(status),
            ready = false]() mutable {
        notify(socket_name, (ready ? "" : "READY=1\n") + ("STATUS=" + status()));
        ready = true;
    };
}

}  // namespace tarn_wick
