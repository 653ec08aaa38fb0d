#include "upstream/operations.hpp"

#include <fmt/format.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string_view>

#include "upstream/socket_address.hpp"

namespace tarn_wick {

namespace {

// Every request goes to the device itself, not to a unit behind it.
constexpr int upstream_unit = 255;

struct ClientRelease {
    void operator()(modbus_t* client) const {
        modbus_close(client);
        modbus_free(client);
    }
};
using Client = std::unique_ptr<modbus_t, ClientRelease>;

[[noreturn]] void fail_with(int error, std::string_view step, const std::string& host) {
    throw UpstreamError(fmt::format("{} on {} failed: {}", step, host, modbus_strerror(error)));
}

// Takes errno at once: it is not meaningful after any later call.
[[noreturn]] void fail(std::string_view step, const std::string& host) {
    fail_with(errno, step, host);
}

[[noreturn]] void close_and_fail(int socket, int error, std::string_view step,
                                 const std::string& host) {
    ::close(socket);
    fail_with(error, step, host);
}

// A blocking connect interrupted by a signal goes on by itself; this waits for its outcome.
int finish_interrupted_connect(int socket) {
    pollfd writable{socket, POLLOUT, 0};
    while (::poll(&writable, 1, -1) < 0)
        if (errno != EINTR) return errno;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// A device that loses power never closes its connections: without these, an exchange in flight
// would wait for it for ever. Keepalive probes find a peer that has gone while we wait for its
// answer (10 s of silence, then a probe every 5 s), the user timeout a peer that no longer
// acknowledges what we sent; both give up after 30 s. A device whose TCP stack is alive answers
// the probes and acknowledges the request, so a slow answer is still waited for without limit.
constexpr int keepalive_idle_seconds = 10;
constexpr int keepalive_interval_seconds = 5;
constexpr int keepalive_probes = 4;
constexpr int unacknowledged_limit_ms = 30000;

template <typename Value>
void set_option(int socket, int level, int name, Value value, std::string_view step,
                const std::string& host) {
    if (::setsockopt(socket, level, name, &value, sizeof value) != 0)
        close_and_fail(socket, errno, step, host);
}

// Set once connected: the user timeout would also cut the system's connect retries short.
void detect_dead_peer(int socket, const std::string& host) {
    set_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "enabling keepalive", host);
    set_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_seconds,
               "setting the keepalive idle time", host);
    set_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_seconds,
               "setting the keepalive interval", host);
    set_option(socket, IPPROTO_TCP, TCP_KEEPCNT, keepalive_probes,
               "setting the keepalive probe count", host);
    set_option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, unacknowledged_limit_ms,
               "setting the user timeout", host);
}

// Connects to the numeric address itself: libmodbus would look the text up with AI_ADDRCONFIG,
// which finds no IPv6 address on a host whose only one is ::1 (and no IPv4 one on an IPv6-only
// host), and would report that as a refused connection. The connect's only time limit is the
// system's.
int connect_socket(const SocketAddress& address, const std::string& host) {
    const int socket = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) fail("creating the socket", host);
    const NativeSocketAddress native = native_socket_address(address);
    if (::connect(socket, native.get(), native.length) != 0) {
        const int error = errno == EINTR ? finish_interrupted_connect(socket) : errno;
        if (error != 0) close_and_fail(socket, error, "connecting", host);
    }
    // As libmodbus does: a request goes out at once, not held back to be joined with more.
    set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, "disabling the send delay", host);
    detect_dead_peer(socket, host);
    return socket;
}

void wait_without_limit(modbus_t* client, const std::string& host) {
    // libmodbus refuses a response limit of 0, so the largest one it accepts stands for none;
    // a byte limit of 0 disables it.
    if (modbus_set_response_timeout(client, std::numeric_limits<std::uint32_t>::max(), 999999) != 0)
        fail("lifting the response time limit", host);
    if (modbus_set_byte_timeout(client, 0, 0) != 0) fail("lifting the byte time limit", host);
}

Client connect(const std::string& host) {
    auto address = parse_socket_address(host);
    if (!address) throw UpstreamError(address.error());
    // The context only keeps the numeric text; it looks nothing up until modbus_connect, which
    // is never called.
    const std::string service = std::to_string(address->port);
    Client client(modbus_new_tcp_pi(address->address.c_str(), service.c_str()));
    if (!client) fail("creating the Modbus TCP client", host);
    if (modbus_set_slave(client.get(), upstream_unit) != 0)
        fail("setting the unit identifier", host);
    wait_without_limit(client.get(), host);
    // Once handed over, the context owns the socket: modbus_close closes it.
    const int socket = connect_socket(*address, host);
    if (modbus_set_socket(client.get(), socket) != 0)
        close_and_fail(socket, errno, "handing the connection to libmodbus", host);
    return client;
}

}  // namespace

std::vector<std::uint16_t> upstream_read_holding(std::string host, std::uint16_t address,
                                                 std::uint16_t quantity) {
    const Client client = connect(host);
    std::vector<std::uint16_t> values(quantity);
    // libmodbus refuses a response whose count differs from the request, so success means
    // exactly `quantity` values.
    if (modbus_read_registers(client.get(), address, quantity, values.data()) < 0)
        fail(fmt::format("reading {} holding registers at {}", quantity, address), host);
    return values;
}

void upstream_write_single(std::string host, std::uint16_t address, std::uint16_t value) {
    const Client client = connect(host);
    if (modbus_write_register(client.get(), address, value) < 0)
        fail(fmt::format("writing register {}", address), host);
}

void upstream_write_multiple(std::string host, std::uint16_t address,
                             std::vector<std::uint16_t> values) {
    const Client client = connect(host);
    // libmodbus refuses more than 123 values itself, before anything is sent.
    if (modbus_write_registers(client.get(), address, static_cast<int>(values.size()),
                               values.data()) < 0)
        fail(fmt::format("writing {} registers at {}", values.size(), address), host);
}

}  // namespace tarn_wick
