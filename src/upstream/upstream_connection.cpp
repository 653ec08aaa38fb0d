#include "upstream/upstream_connection.hpp"

#include <fmt/format.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>

#include "base/socket_address.hpp"

namespace tarn_wick {

namespace {

using std::chrono::steady_clock;

std::unexpected<UpstreamFailure> failed(UpstreamStep step, int error, std::string_view what,
                                        const std::string& host) {
    return std::unexpected(
        UpstreamFailure{step, error, std::nullopt,
                        fmt::format("{} on {} failed: {}", what, host, modbus_strerror(error))});
}

std::unexpected<UpstreamFailure> close_and_fail(int socket, int error, std::string_view what,
                                                const std::string& host) {
    ::close(socket);
    return failed(UpstreamStep::connect, error, what, host);
}

// libmodbus reports an exception answer as its code above MODBUS_ENOBASE.
std::optional<std::uint8_t> device_exception(int error) {
    const int code = error - MODBUS_ENOBASE;
    if (code < MODBUS_EXCEPTION_ILLEGAL_FUNCTION || code >= MODBUS_EXCEPTION_MAX)
        return std::nullopt;
    return static_cast<std::uint8_t>(code);
}

std::chrono::microseconds time_left(steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
}

// poll's limit in milliseconds, rounded up so that it never ends before the deadline.
int poll_limit(UpstreamDeadline deadline) {
    if (!deadline) return -1;
    const auto left = time_left(*deadline);
    if (left.count() <= 0) return 0;
    return static_cast<int>((left.count() + 999) / 1000);
}

// A blocking connect interrupted by a signal goes on by itself; this waits for its outcome.
int finish_interrupted_connect(int socket, UpstreamDeadline deadline) {
    pollfd writable{socket, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&writable, 1, poll_limit(deadline));
        if (ready == 0) return ETIMEDOUT;
        if (ready > 0) break;
        if (errno != EINTR) return errno;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

bool set_send_limit(int socket, std::chrono::microseconds limit) {
    const timeval value{static_cast<time_t>(limit.count() / 1'000'000),
                        static_cast<suseconds_t>(limit.count() % 1'000'000)};
    return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

// A blocking connect waits no longer than the socket's send time limit, then gives up with
// EINPROGRESS. The limit is lifted once connected, so that a connection kept for later exchanges
// keeps nothing of it. Without a deadline the system's own connect retries apply.
bool limit_connect(int socket, UpstreamDeadline deadline) {
    if (!deadline) return true;
    const auto left = time_left(*deadline);
    if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return false;
    }
    return set_send_limit(socket, left);
}

// A device that loses power never closes its connections: without the keepalive options and the
// user timeout, an exchange in flight would wait for it for ever. Keepalive probes find a peer
// that has gone while we wait for its answer (10 s of silence, then a probe every 5 s), the user
// timeout a peer that no longer acknowledges what we sent; both give up after 30 s. A device
// whose TCP stack is alive answers the probes and acknowledges the request, so a slow answer is
// still waited for as long as the exchange's own time limit allows. Set once connected: the user
// timeout would also cut the system's connect retries short.
struct SocketOption {
    int level;
    int name;
    int value;
    std::string_view setting;
};
constexpr SocketOption connected_options[] = {
    // As libmodbus does: a request goes out at once, not held back to be joined with more.
    {IPPROTO_TCP, TCP_NODELAY, 1, "disabling the send delay"},
    {SOL_SOCKET, SO_KEEPALIVE, 1, "enabling keepalive"},
    {IPPROTO_TCP, TCP_KEEPIDLE, 10, "setting the keepalive idle time"},
    {IPPROTO_TCP, TCP_KEEPINTVL, 5, "setting the keepalive interval"},
    {IPPROTO_TCP, TCP_KEEPCNT, 4, "setting the keepalive probe count"},
    {IPPROTO_TCP, TCP_USER_TIMEOUT, 30000, "setting the user timeout"},
};

// Connects to the numeric address itself: libmodbus would look the text up with AI_ADDRCONFIG,
// which finds no IPv6 address on a host whose only one is ::1 (and no IPv4 one on an IPv6-only
// host), and would report that as a refused connection.
std::expected<int, UpstreamFailure> connect_socket(const SocketAddress& address,
                                                   const std::string& host,
                                                   UpstreamDeadline deadline) {
    const int socket = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return failed(UpstreamStep::connect, errno, "creating the socket", host);
    if (!limit_connect(socket, deadline)) return close_and_fail(socket, errno, "connecting", host);
    const NativeSocketAddress native = native_socket_address(address);
    if (::connect(socket, native.get(), native.length) != 0) {
        int error = errno == EINTR ? finish_interrupted_connect(socket, deadline) : errno;
        if (error == EINPROGRESS) error = ETIMEDOUT;  // the send time limit ran out
        if (error != 0) return close_and_fail(socket, error, "connecting", host);
    }
    if (deadline && !set_send_limit(socket, std::chrono::microseconds(0)))
        return close_and_fail(socket, errno, "lifting the connect time limit", host);
    for (const SocketOption& option : connected_options)
        if (::setsockopt(socket, option.level, option.name, &option.value, sizeof option.value) !=
            0)
            return close_and_fail(socket, errno, option.setting, host);
    return socket;
}

// The whole answer must come within the response limit: with the byte limit at 0, libmodbus
// waits for every piece of it within what is left of the first wait. libmodbus refuses a response
// limit of 0, so without a deadline the largest one it accepts stands for none.
bool limit_answer(modbus_t* client, UpstreamDeadline deadline) {
    if (!deadline)
        return modbus_set_response_timeout(client, std::numeric_limits<std::uint32_t>::max(),
                                           999999) == 0;
    const auto left = time_left(*deadline);
    if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return false;
    }
    return modbus_set_response_timeout(client, static_cast<std::uint32_t>(left.count() / 1'000'000),
                                       static_cast<std::uint32_t>(left.count() % 1'000'000)) == 0;
}

std::string step_of(const modbus::ReadHoldingRequest& request) {
    return fmt::format("reading {} holding registers at {}", request.quantity, request.address);
}
std::string step_of(const modbus::WriteSingleRequest& request) {
    return fmt::format("writing register {}", request.address);
}
std::string step_of(const modbus::WriteMultipleRequest& request) {
    return fmt::format("writing {} registers at {}", request.values.size(), request.address);
}

// Each returns libmodbus's result: negative on failure, with errno set.
int send_request(modbus_t* client, const modbus::ReadHoldingRequest& request,
                 UpstreamValues& values) {
    // libmodbus refuses a response whose count differs from the request, so success means
    // exactly `quantity` values.
    values.resize(request.quantity);
    return modbus_read_registers(client, request.address, request.quantity, values.data());
}
int send_request(modbus_t* client, const modbus::WriteSingleRequest& request, UpstreamValues&) {
    return modbus_write_register(client, request.address, request.value);
}
int send_request(modbus_t* client, const modbus::WriteMultipleRequest& request, UpstreamValues&) {
    // libmodbus refuses more than 123 values itself, before anything is sent.
    return modbus_write_registers(client, request.address, static_cast<int>(request.values.size()),
                                  request.values.data());
}

}  // namespace

UpstreamDeadline deadline_after(std::optional<std::uint32_t> limit_ms) {
    if (!limit_ms) return std::nullopt;
    return steady_clock::now() + std::chrono::milliseconds(*limit_ms);
}

void UpstreamConnection::Release::operator()(modbus_t* client) const {
    modbus_close(client);
    modbus_free(client);
}

std::expected<UpstreamConnection, UpstreamFailure> UpstreamConnection::open(
    const std::string& host, UpstreamDeadline deadline) {
    auto address = parse_socket_address(host);
    if (!address)
        return std::unexpected(
            UpstreamFailure{UpstreamStep::address, 0, std::nullopt, address.error()});
    // The context only keeps the numeric text; it looks nothing up until modbus_connect, which
    // is never called.
    const std::string service = std::to_string(address->port);
    Client client(modbus_new_tcp_pi(address->address.c_str(), service.c_str()));
    if (!client)
        return failed(UpstreamStep::connect, errno, "creating the Modbus TCP client", host);
    if (modbus_set_byte_timeout(client.get(), 0, 0) != 0)
        return failed(UpstreamStep::connect, errno, "lifting the byte time limit", host);
    auto socket = connect_socket(*address, host, deadline);
    if (!socket) return std::unexpected(std::move(socket.error()));
    // Once handed over, the context owns the socket: modbus_close closes it.
    if (modbus_set_socket(client.get(), *socket) != 0)
        return close_and_fail(*socket, errno, "handing the connection to libmodbus", host);
    return UpstreamConnection(std::move(client), host);
}

bool UpstreamConnection::idle_and_open() const {
    pollfd idle{modbus_get_socket(client_.get()), POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&idle, 1, 0)) < 0 && errno == EINTR) {
    }
    return ready == 0;
}

std::expected<UpstreamValues, UpstreamFailure> UpstreamConnection::exchange(
    const UpstreamRequest& request, std::uint8_t unit, UpstreamDeadline deadline) {
    // libmodbus refuses 248 to 254, addresses reserved on a Modbus line.
    if (modbus_set_slave(client_.get(), unit) != 0)
        return failed(UpstreamStep::exchange, errno, "setting the unit identifier", host_);
    UpstreamValues values;
    const bool answered =
        limit_answer(client_.get(), deadline) &&
        std::visit([&](const auto& body) { return send_request(client_.get(), body, values); },
                   request) >= 0;
    if (answered) return values;
    // Taken at once: errno is not meaningful after any later call.
    const int error = errno;
    const std::string step = std::visit([](const auto& body) { return step_of(body); }, request);
    auto failure = failed(UpstreamStep::exchange, error, step, host_);
    failure.error().device_exception = device_exception(error);
    return failure;
}

}  // namespace tarn_wick
