#include "upstream/upstream_connection.hpp"

#include <fmt/format.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <string_view>

#include "base/socket_address.hpp"
#include "modbus/function_names.hpp"
#include "modbus/limits.hpp"
#include "modbus/mbap.hpp"
#include "upstream/transaction_id.hpp"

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

// Waits until the socket is ready for `events`: 0, or the errno of what ended the wait
// (ETIMEDOUT at the deadline). A socket with an error is ready: the transfer reports it.
int wait_for(int socket, short events, UpstreamDeadline deadline) {
    pollfd ready{socket, events, 0};
    for (;;) {
        const int count = ::poll(&ready, 1, poll_limit(deadline));
        if (count > 0) return 0;
        if (count == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

// A blocking connect interrupted by a signal goes on by itself; this waits for its outcome.
int finish_interrupted_connect(int socket, UpstreamDeadline deadline) {
    if (const int error = wait_for(socket, POLLOUT, deadline)) return error;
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
    // A request goes out at once, not held back to be joined with more.
    {IPPROTO_TCP, TCP_NODELAY, 1, "disabling the send delay"},
    {SOL_SOCKET, SO_KEEPALIVE, 1, "enabling keepalive"},
    {IPPROTO_TCP, TCP_KEEPIDLE, 10, "setting the keepalive idle time"},
    {IPPROTO_TCP, TCP_KEEPINTVL, 5, "setting the keepalive interval"},
    {IPPROTO_TCP, TCP_KEEPCNT, 4, "setting the keepalive probe count"},
    {IPPROTO_TCP, TCP_USER_TIMEOUT, 30000, "setting the user timeout"},
};

// Connects to the numeric address as parsed, with no look-up: getaddrinfo with AI_ADDRCONFIG
// finds no IPv6 address on a host whose only one is ::1 (and no IPv4 one on an IPv6-only host).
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

// Addresses 248 to 254 are reserved on a Modbus line: never sent, as the README says.
bool reserved_unit(std::uint8_t unit) {
    return unit >= 248 && unit <= 254;
}

std::size_t word_at(const modbus::Pdu& pdu, std::size_t at) {
    return static_cast<std::size_t>(pdu[at] << 8 | pdu[at + 1]);
}

// What the request asks for, in the words of its failure's diagnostic line.
std::string step_of(const modbus::Pdu& request) {
    if (request.size() >= 5) {
        const std::size_t address = word_at(request, 1);
        const std::size_t second = word_at(request, 3);
        switch (request[0]) {
            case modbus::function::read_holding_registers:
                return fmt::format("reading {} holding registers at {}", second, address);
            case modbus::function::write_single_register:
                return fmt::format("writing register {}", address);
            case modbus::function::write_multiple_registers:
                return fmt::format("writing {} registers at {}", second, address);
            default:
                break;
        }
    }
    const std::string_view name = modbus::function_name(request[0]);
    if (name.empty()) return fmt::format("asking for function {:#04x}", request[0]);
    return fmt::format("asking for {}", name);
}

// More registers than one request of the protocol may carry: refused before anything is sent.
bool too_many(const modbus::Pdu& request) {
    if (request.size() < 5) return false;
    switch (request[0]) {
        case modbus::function::read_holding_registers:
            return word_at(request, 3) > modbus::max_read_registers;
        case modbus::function::write_multiple_registers:
            return word_at(request, 3) > modbus::max_write_registers;
        default:
            return false;
    }
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Sends all of `bytes` within the deadline: 0, or the errno of the failure. `sent` counts what
// went out, whatever the outcome.
int send_all(int socket, std::span<const std::uint8_t> bytes, UpstreamDeadline deadline,
             std::size_t& sent) {
    while (sent < bytes.size()) {
        const ssize_t count =
            ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count >= 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR) continue;
        if (!would_block(errno)) return errno;
        if (const int error = wait_for(socket, POLLOUT, deadline)) return error;
    }
    return 0;
}

// Fills `into` exactly within the deadline: 0, or the errno of the failure; a connection that
// the device closed is reported as reset, as libmodbus does.
int receive_exactly(int socket, std::span<std::uint8_t> into, UpstreamDeadline deadline) {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t count = ::recv(socket, into.data() + got, into.size() - got, MSG_DONTWAIT);
        if (count > 0) {
            got += static_cast<std::size_t>(count);
            continue;
        }
        if (count == 0) return ECONNRESET;
        if (errno == EINTR) continue;
        if (!would_block(errno)) return errno;
        if (const int error = wait_for(socket, POLLIN, deadline)) return error;
    }
    return 0;
}

// libmodbus's code for each malformed answer, for its text.
int error_of(modbus::AnswerFault fault) {
    return fault == modbus::AnswerFault::unit ? EMBBADSLAVE : EMBBADDATA;
}

// The answer's PDU, read exactly by the length its header gives once the header is the
// request's own; or the errno of the failure.
std::expected<std::vector<std::uint8_t>, int> receive_answer(int socket, std::uint16_t transaction,
                                                             std::uint8_t unit,
                                                             UpstreamDeadline deadline) {
    std::array<std::uint8_t, modbus::mbap_header_size> header{};
    if (const int error = receive_exactly(socket, header, deadline)) return std::unexpected(error);
    const auto size = modbus::check_answer_header(header, transaction, unit);
    if (!size) return std::unexpected(error_of(size.error()));
    std::vector<std::uint8_t> pdu(*size);
    if (const int error = receive_exactly(socket, pdu, deadline)) return std::unexpected(error);
    return pdu;
}

// The codes the Modbus documents define, 0x01 to 0x0B, are the device's exception; any other
// byte makes the answer malformed.
std::optional<std::uint8_t> defined_exception(std::uint8_t code) {
    if (code < MODBUS_EXCEPTION_ILLEGAL_FUNCTION || code >= MODBUS_EXCEPTION_MAX)
        return std::nullopt;
    return code;
}

std::expected<UpstreamAnswer, UpstreamFailure> exchange_on(int socket, const std::string& host,
                                                           const UpstreamRequest& request,
                                                           std::uint8_t unit,
                                                           UpstreamDeadline deadline) {
    std::size_t sent = 0;
    auto fail = [&](int error, std::optional<std::uint8_t> exception = std::nullopt) {
        auto failure = failed(UpstreamStep::exchange, error, step_of(request), host);
        failure.error().device_exception = exception;
        failure.error().request_sent = sent > 0;
        return failure;
    };
    if (too_many(request)) return fail(EMBMDATA);
    if (deadline && time_left(*deadline).count() <= 0) return fail(ETIMEDOUT);
    const std::uint16_t transaction = next_transaction_id();
    const auto frame = modbus::mbap_frame(transaction, unit, request);
    if (const int error = send_all(socket, frame, deadline, sent)) return fail(error);
    auto pdu = receive_answer(socket, transaction, unit, deadline);
    if (!pdu) return fail(pdu.error());
    auto answer = modbus::check_answer(request, *pdu);
    if (!answer) return fail(error_of(answer.error()));
    if (const auto* refused = std::get_if<modbus::DeviceException>(&*answer)) {
        const auto exception = defined_exception(refused->code);
        return fail(exception ? MODBUS_ENOBASE + *exception : EMBBADEXC, exception);
    }
    return std::move(*pdu);
}

}  // namespace

UpstreamDeadline deadline_after(std::optional<std::uint32_t> limit_ms,
                                steady_clock::time_point since) {
    if (!limit_ms) return std::nullopt;
    return since + std::chrono::milliseconds(*limit_ms);
}

UpstreamConnection::Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<UpstreamConnection, UpstreamFailure> UpstreamConnection::open(
    const std::string& host, UpstreamDeadline deadline, UpstreamCounters* counters) {
    auto address = parse_socket_address(host);
    if (!address)
        return std::unexpected(
            UpstreamFailure{UpstreamStep::address, 0, std::nullopt, address.error()});
    auto socket = connect_socket(*address, host, deadline);
    if (!socket) return std::unexpected(std::move(socket.error()));
    return UpstreamConnection(Socket(*socket), host, counters);
}

bool UpstreamConnection::idle_and_open() const {
    pollfd idle{socket_.fd(), POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&idle, 1, 0)) < 0 && errno == EINTR) {
    }
    return ready == 0;
}

std::expected<UpstreamAnswer, UpstreamFailure> UpstreamConnection::exchange(
    const UpstreamRequest& request, std::uint8_t unit, UpstreamDeadline deadline) {
    if (reserved_unit(unit))
        return failed(UpstreamStep::exchange, EINVAL, "setting the unit identifier", host_);
    return exchange_on(socket_.fd(), host_, request, unit, deadline);
}

}  // namespace tarn_wick
