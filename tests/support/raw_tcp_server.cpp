/*
 * Runs a small TCP server on a thread of its own and gives each accepted connection to a handler,
 * which decides how well or badly to behave. Clients are served one after another. Every wait for
 * input passes through the server's poll on a wake pipe, so destruction can interrupt a handler
 * that is waiting to read. Complete frames are recorded under a mutex for the test's thread, and a
 * connection is closed by the server once its handler returns.
 */
#include "support/raw_tcp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarn_wick::testing {

namespace {

// Transaction, protocol and length take two bytes each, the unit one.
constexpr std::size_t mbap_header = 7;

int listen_on(const std::string& address, std::uint16_t& port) {
    const bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        length = sizeof a;
        if (::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) return -1;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        length = sizeof a;
        if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return -1;
    }
    const int s = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // The port in `storage` is still 0 at the bind, so the kernel picks a free one and getsockname
    // reads it back.
    if (::bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        ::close(s);
        return -1;
    }
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                    : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    return s;
}

}  // namespace

bool RawConnection::readable() {
    // False means that the server is stopping or poll failed, not that the peer has closed; a
    // close counts as readable.
    return server_.wait_readable(socket_);
}

bool RawConnection::read_exactly(std::uint8_t* into, std::size_t size) {
    while (size > 0) {
        if (!readable()) return false;
        // TCP may deliver a frame in parts, so `into` and `size` move on by what came until
        // nothing is missing.
        const ssize_t got = ::recv(socket_, into, size, 0);
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

Bytes RawConnection::read_frame() {
    Bytes frame(mbap_header);
    if (!read_exactly(frame.data(), mbap_header)) return {};
    const std::size_t length = (frame[4] << 8) | frame[5];  // counts the unit byte, read already
    // Without the unit byte `length - 1` would wrap round. A length of 6 gives a frame of 7 + 5 =
    // 12 bytes.
    if (length == 0) return {};
    frame.resize(mbap_header + length - 1);
    if (!read_exactly(frame.data() + mbap_header, length - 1)) return {};
    // Recorded before the handler sees it, so a test that has received the answer finds the
    // request in the list.
    server_.record(frame);
    return frame;
}

void RawConnection::send(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // test process.
        const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the peer has gone: nothing left to misbehave towards
        sent += static_cast<std::size_t>(n);
    }
}

void RawConnection::send_in_pieces(const Bytes& bytes) {
    // With Nagle's algorithm off, the kernel does not hold back later bytes to join them into one
    // segment.
    const int on = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (const std::uint8_t byte : bytes) send({byte});
}

bool RawConnection::wait_for_close() {
    std::uint8_t byte = 0;
    while (readable()) {
        // Data still arriving is thrown away; an orderly end and a reset both count as closed.
        if (::recv(socket_, &byte, 1, 0) <= 0) return true;
    }
    return false;
}

void RawConnection::reset_on_return() {
    // Lingering for zero seconds makes close send a reset. It takes effect when serve() closes the
    // socket after the handler.
    const linger abort{1, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

Bytes mbap_reply(const Bytes& request, const Bytes& pdu) {
    const std::size_t length = pdu.size() + 1;  // the unit byte and the PDU
    // The transaction, protocol and unit bytes are those of the request, by which the client
    // matches the answer. Only the length changes: a PDU of 5 bytes gives 6.
    Bytes frame(request.begin(), request.begin() + mbap_header);
    frame[4] = static_cast<std::uint8_t>(length >> 8);
    frame[5] = static_cast<std::uint8_t>(length);
    frame.resize(mbap_header + pdu.size());
    std::copy(pdu.begin(), pdu.end(), frame.begin() + mbap_header);
    return frame;
}

Bytes right_answer(const Bytes& request) {
    // `at` throws on a frame too short to hold a function code, and serve() then ends the
    // connection.
    const std::uint8_t function = request.at(7);
    // Other functions get their first five PDU bytes back, which is the normal answer to Modbus
    // writes: function, address, and value or quantity.
    if (function != 0x03)
        return mbap_reply(request, Bytes(request.begin() + 7, request.begin() + 12));
    // Only the low byte of the quantity is used. For 2 registers the PDU is 03 04 12 34 12 34.
    const std::size_t quantity = request.at(11);
    Bytes pdu{0x03, static_cast<std::uint8_t>(2 * quantity)};
    for (std::size_t i = 0; i < quantity; ++i) pdu.insert(pdu.end(), {0x12, 0x34});
    return mbap_reply(request, pdu);
}

void serve_rightly(RawConnection& connection) {
    // An empty frame ends the loop: the peer closed, the length was zero or the server is
    // stopping.
    for (Bytes request; !(request = connection.read_frame()).empty();)
        connection.send(right_answer(request));
}

RawTcpServer::RawTcpServer(Handler handler, std::string address, OtherClients others)
    : handler_(std::move(handler)), address_(std::move(address)), others_(others) {
    listener_ = listen_on(address_, port_);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        // Taken before close, which may change errno.
        const std::string reason = std::strerror(errno);
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("cannot listen on " + address_ + ": " + reason);
    }
    // Started last, since the thread uses the listener and the wake pipe at once.
    thread_ = std::thread([this] { serve(); });
}

RawTcpServer::~RawTcpServer() {
    // Nobody reads this byte, so the pipe stays readable and every later wait fails too. The join
    // comes before the closes because the thread still polls these descriptors.
    [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listener_);
}

std::string RawTcpServer::host() const {
    const bool v6 = address_.find(':') != std::string::npos;
    return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

std::vector<Bytes> RawTcpServer::frames_received() const {
    // The serving thread may be adding frames meanwhile, so the caller gets a copy made under the
    // lock.
    std::lock_guard lock(mutex_);
    return frames_;
}

void RawTcpServer::record(Bytes frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
}

bool RawTcpServer::wait_readable(int fd) {
    // The listener is watched only while a connection is served and others are to be reset.
    const bool resetting = others_ == OtherClients::reset && fd != listener_;
    for (;;) {
        pollfd fds[] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}, {listener_, POLLIN, 0}};
        // The third entry is passed only when resetting; otherwise further clients wait in the
        // listen queue.
        if (::poll(fds, resetting ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The stop is looked at first, so a client that keeps sending cannot delay destruction.
        if (fds[0].revents != 0) return false;
        if (fds[1].revents != 0) return true;
        // Only the listener can have woken poll here; after the reset the wait for `fd` goes on.
        reset_next_client();
    }
}

// Closed with no lingering: the kernel answers with a reset in place of an orderly end.
void RawTcpServer::reset_next_client() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const linger abort_at_once{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
    ::close(client);
    ++reset_;
}

void RawTcpServer::serve() {
    while (wait_readable(listener_)) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++accepted_;
        RawConnection connection(client, *this);
        try {
            handler_(connection);
        } catch (const std::exception&) {
            // A handler that trips over what the client sent just ends that connection.
        }
        ::close(client);
    }
}

}  // namespace tarn_wick::testing
