/*
 * Opens loopback connections, writes raw request bytes and reads until the server closes, which is
 * the only end of an answer it knows: Content-Length and chunked bodies are not interpreted.
 * http_get goes through http_exchange, and SilentClient uses the same connect, send and read
 * helpers without parsing what comes back.
 */
#include "harness/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tarn_wick::harness {

namespace {

// The caller owns the returned socket and must close it.
int connect_loopback(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket < 0 ||
        ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (socket >= 0) ::close(socket);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    return socket;
}

void send_all(int socket, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // Without MSG_NOSIGNAL a closed connection would raise SIGPIPE, which by default ends the
        // whole test program.
        const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may close before it has read everything
        sent += static_cast<std::size_t>(n);
    }
}

// Everything until the server closes; false when `limit` passes first.
bool read_to_end(int socket, std::string& into, std::chrono::milliseconds limit) {
    // One deadline covers the whole read, so a server that trickles bytes cannot stretch it: with
    // a limit of 20 s and data after 15 s, the next poll waits at most 5 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{socket, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) return true;  // closed, or reset after a refusal
        into.append(buffer, static_cast<std::size_t>(n));
    }
}

// Without a blank line the whole text becomes the head and the body stays empty.
HttpReply parse_reply(const std::string& bytes) {
    HttpReply reply;
    const auto head_end = bytes.find("\r\n\r\n");
    reply.head = bytes.substr(0, head_end);
    if (head_end != std::string::npos) reply.body = bytes.substr(head_end + 4);
    if (bytes.starts_with("HTTP/1.")) reply.status = std::atoi(bytes.c_str() + 9);
    return reply;
}

}  // namespace

HttpReply http_exchange(std::uint16_t port, const std::string& request,
                        std::chrono::seconds limit) {
    const int socket = connect_loopback(port);
    send_all(socket, request);
    std::string bytes;
    const bool ended = read_to_end(socket, bytes, limit);
    ::close(socket);
    if (!ended) throw std::runtime_error("no end of the answer to:\n" + request.substr(0, 200));
    return parse_reply(bytes);
}

HttpReply http_get(std::uint16_t port, const std::string& path) {
    // Connection: close matters here: a connection kept alive would leave http_exchange waiting
    // until its limit.
    return http_exchange(
        port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

SilentClient::SilentClient(std::uint16_t port, const std::string& part)
    : socket_(connect_loopback(port)) {
    send_all(socket_, part);
}

SilentClient::~SilentClient() {
    ::close(socket_);
}

// Bytes that arrive, such as an error answer, are read and dropped; only the close or a reset
// counts.
bool SilentClient::closed_within(std::chrono::seconds limit) {
    std::string ignored;
    return read_to_end(socket_, ignored, limit);
}

}  // namespace tarn_wick::harness
