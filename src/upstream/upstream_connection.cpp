#include "upstream/upstream_connection.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <memory>
#include <span>
#include <string_view>

#include "base/socket_address.hpp"
#include "modbus/function_names.hpp"
#include "modbus/limits.hpp"
#include "modbus/mbap.hpp"
#include "modbus/words.hpp"
#include "upstream/transaction_id.hpp"

namespace tarn_wick {

namespace {

using modbus::word_at;
using std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Cancels the socket's operation under way when the deadline passes. The timer's handler runs on
// the awaiting task's executor, which runs one handler at a time, so it never runs beside the
// task's own steps; it shares its state with the watch, so that it may still run, and find the
// watch gone, after the exchange ended. Without a deadline there is nothing to watch.
class DeadlineWatch {
  public:
    DeadlineWatch(const asio::any_io_executor& executor, asio::ip::tcp::socket& socket,
                  UpstreamDeadline deadline) {
        if (!deadline) return;
        state_ = std::make_shared<State>(executor, &socket);
        state_->timer.expires_at(*deadline);
        state_->timer.async_wait([state = state_](std::error_code error) {
            if (error || state->socket == nullptr) return;
            state->passed = true;
            std::error_code ignored;
            state->socket->cancel(ignored);
        });
    }
    ~DeadlineWatch() {
        if (!state_) return;
        state_->socket = nullptr;
        state_->timer.cancel();
    }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    // Whether the deadline has passed: then whatever the step under way gave, the exchange
    // failed by the time limit.
    bool passed() const { return state_ && state_->passed; }

  private:
    struct State {
        State(const asio::any_io_executor& executor, asio::ip::tcp::socket* socket)
            : timer(executor), socket(socket) {}
        asio::steady_timer timer;
        asio::ip::tcp::socket* socket;
        bool passed = false;
    };
    std::shared_ptr<State> state_;
};

// The errno of a failed step: ETIMEDOUT once the deadline passed; a connection that the device
// closed is reported as reset.
int error_of(std::error_code error, const DeadlineWatch& watch) {
    if (watch.passed()) return ETIMEDOUT;
    if (error == asio::error::eof) return ECONNRESET;
    return error.value();
}

std::string errno_text(int error) {
    return std::system_category().message(error);
}

std::unexpected<UpstreamFailure> failed(UpstreamFailureKind kind, std::string_view what,
                                        const std::string& host, std::string_view cause) {
    return std::unexpected(
        UpstreamFailure{kind, fmt::format("{} on {} failed: {}", what, host, cause)});
}

// A connect that failed with `error`. One that the device took and then reset (a device that
// serves one client resets the others) reached the device: it ended before anything was sent,
// whether the reset came before the connect was seen to complete or after. Any error but the
// time limit is a refusal, by the device or by the network on the way to it (no route to the
// host, say): no wait would have mended it.
UpstreamFailureKind connect_kind(int error) {
    switch (error) {
        case ETIMEDOUT:
            return UpstreamFailureKind::connect_timed_out;
        case ECONNRESET:
            return UpstreamFailureKind::closed_before_send;
        default:
            return UpstreamFailureKind::connect_refused;
    }
}

// A step on an open connection that failed with `error`: the time limit (ours, or the system's
// for a device that vanished), or else the connection ending under the exchange.
UpstreamFailureKind broken_kind(int error, bool sent) {
    if (error == ETIMEDOUT) return UpstreamFailureKind::timed_out;
    return sent ? UpstreamFailureKind::closed_after_send : UpstreamFailureKind::closed_before_send;
}

bool past(UpstreamDeadline deadline) {
    return deadline && steady_clock::now() >= *deadline;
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

// Whether the system has the connection made, though its completion was not yet taken when the
// deadline cancelled the wait for it (on a busy machine a loopback connect completes at once
// while its handler waits its turn): then the device was reached, and whatever fails next fails
// on an open connection.
bool connected_by_now(asio::ip::tcp::socket& socket) {
    pollfd writable{socket.native_handle(), POLLOUT, 0};
    if (::poll(&writable, 1, 0) != 1 || (writable.revents & (POLLERR | POLLHUP)) != 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
           error == 0;
}

// The endpoint of the numeric address as parsed, with no look-up: getaddrinfo with AI_ADDRCONFIG
// finds no IPv6 address on a host whose only one is ::1 (and no IPv4 one on an IPv6-only host).
asio::ip::tcp::endpoint endpoint_of(const SocketAddress& address) {
    return {asio::ip::make_address(address.address), address.port};
}

// Addresses 248 to 254 are reserved on a Modbus line: never sent, as the README says.
bool reserved_unit(std::uint8_t unit) {
    return unit >= 248 && unit <= 254;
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

// The names the Modbus documents give the exception codes 0x01 to 0x0B; any other byte makes the
// answer malformed.
std::optional<std::string_view> exception_name(std::uint8_t code) {
    static constexpr std::array<std::string_view, 11> names{
        "Illegal function",
        "Illegal data address",
        "Illegal data value",
        "Slave device or server failure",
        "Acknowledge",
        "Slave device or server is busy",
        "Negative acknowledge",
        "Memory parity error",
        "Not defined",
        "Gateway path unavailable",
        "Target device failed to respond",
    };
    if (code < 1 || code > names.size()) return std::nullopt;
    return names[code - 1];
}

std::string_view fault_text(modbus::AnswerFault fault) {
    return fault == modbus::AnswerFault::unit ? "Response not from requested slave"
                                              : "Invalid data";
}

// One request on `socket`: sent whole, then its answer's header and exactly the length that the
// header gives, each step within the deadline.
class Exchange {
  public:
    Exchange(asio::ip::tcp::socket& socket, const std::string& host, UpstreamDeadline deadline,
             const DeadlineWatch& watch)
        : socket_(socket), host_(host), deadline_(deadline), watch_(watch) {}

    // Whether bytes came behind the answer, which no request asked for.
    bool unasked() const { return unasked_; }

    asio::awaitable<UpstreamOutcome> run(const UpstreamRequest& request, std::uint8_t unit) {
        if (too_many(request))
            co_return fail(request, {UpstreamFailureKind::malformed, "Too many data"});
        if (past(deadline_)) co_return fail(request, broken(ETIMEDOUT));
        const std::uint16_t transaction = next_transaction_id();
        const auto frame = modbus::mbap_frame(transaction, unit, request);
        const std::error_code send_error = co_await send(frame);
        if (send_error || watch_.passed())
            co_return fail(request, broken(error_of(send_error, watch_)));
        auto pdu = co_await receive_answer(transaction, unit);
        if (!pdu) co_return fail(request, pdu.error());
        auto answer = modbus::check_answer(request, *pdu);
        if (!answer)
            co_return fail(
                request, {UpstreamFailureKind::malformed, std::string(fault_text(answer.error()))});
        if (const auto* refused = std::get_if<modbus::DeviceException>(&*answer)) {
            const auto name = exception_name(refused->code);
            if (!name)
                co_return fail(request, {UpstreamFailureKind::malformed, "Invalid exception code"});
            auto failure =
                fail(request, {UpstreamFailureKind::device_exception, std::string(*name)});
            failure.error().device_code = refused->code;
            co_return failure;
        }
        co_return std::move(*pdu);
    }

  private:
    // Why a step failed: its kind, and the cause in the diagnostic line's words.
    struct Refusal {
        UpstreamFailureKind kind;
        std::string cause;
    };

    Refusal broken(int error) const { return {broken_kind(error, sent_), errno_text(error)}; }

    // Sends the whole frame: at once, as the socket's buffer takes a request whole, or else
    // the rest as the socket takes it. The first try never waits: the socket is in
    // non-blocking mode for asio's own operations, and MSG_DONTWAIT says so for this one.
    asio::awaitable<std::error_code> send(const std::vector<std::uint8_t>& frame) {
        std::error_code error;
        std::size_t sent = 0;
        const ssize_t count = ::send(socket_.native_handle(), frame.data(), frame.size(),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count >= 0)
            sent = static_cast<std::size_t>(count);
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            error = std::error_code(errno, std::system_category());
        if (!error && sent < frame.size()) {
            auto [rest_error, rest] =
                co_await asio::async_write(socket_, asio::buffer(frame) + sent, use_tuple);
            error = rest_error;
            sent += rest;
        }
        sent_ = sent > 0;
        co_return error;
    }

    // Reads until `frame` holds at least `wanted` bytes: the failure, if any.
    asio::awaitable<std::optional<Refusal>> receive_at_least(std::span<std::uint8_t> frame,
                                                             std::size_t& got, std::size_t wanted) {
        while (got < wanted) {
            auto [error, count] = co_await socket_.async_read_some(
                asio::buffer(frame.data() + got, frame.size() - got), use_tuple);
            got += count;
            if (error || watch_.passed()) co_return broken(error_of(error, watch_));
        }
        co_return std::nullopt;
    }

    // The answer's PDU, read exactly by the length its header gives once the header is the
    // request's own; in one read when it comes in one piece, as it mostly does. Bytes behind it
    // are no answer to this request: the connection is not taken for another one.
    asio::awaitable<std::expected<std::vector<std::uint8_t>, Refusal>> receive_answer(
        std::uint16_t transaction, std::uint8_t unit) {
        constexpr std::size_t header_size = modbus::mbap_header_size;
        std::array<std::uint8_t, header_size + modbus::max_mbap_length - 1> frame{};
        std::size_t got = 0;
        if (auto refused = co_await receive_at_least(frame, got, header_size))
            co_return std::unexpected(*refused);
        const auto size = modbus::check_answer_header(
            std::span<const std::uint8_t, header_size>(frame.data(), header_size), transaction,
            unit);
        if (!size)
            co_return std::unexpected(
                Refusal{UpstreamFailureKind::malformed, std::string(fault_text(size.error()))});
        const std::size_t whole = header_size + *size;
        if (auto refused = co_await receive_at_least(frame, got, whole))
            co_return std::unexpected(*refused);
        unasked_ = got > whole;
        co_return std::vector<std::uint8_t>(frame.begin() + header_size, frame.begin() + whole);
    }

    // The failure of the exchange of `request`, in the words of its diagnostic line.
    std::unexpected<UpstreamFailure> fail(const UpstreamRequest& request,
                                          const Refusal& why) const {
        return failed(why.kind, step_of(request), host_, why.cause);
    }

    asio::ip::tcp::socket& socket_;
    const std::string& host_;
    UpstreamDeadline deadline_;
    const DeadlineWatch& watch_;
    bool sent_ = false;
    bool unasked_ = false;
};

}  // namespace

UpstreamDeadline deadline_after(std::optional<std::uint32_t> limit_ms,
                                steady_clock::time_point since) {
    if (!limit_ms) return std::nullopt;
    return since + std::chrono::milliseconds(*limit_ms);
}

asio::awaitable<std::expected<UpstreamConnection, UpstreamFailure>> UpstreamConnection::open(
    std::string host, UpstreamDeadline deadline, UpstreamCounters* counters) {
    auto address = parse_socket_address(host);
    if (!address)
        co_return std::unexpected(UpstreamFailure{UpstreamFailureKind::address, address.error()});
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    const auto connect_failed = [&](int error) {
        return failed(connect_kind(error), "connecting", host, errno_text(error));
    };
    // Its time ran out while it waited (for its turn, or for a core): the device was never
    // tried, so the connect is not what failed.
    if (past(deadline)) co_return std::unexpected(unsent_after_deadline(host));
    {
        const DeadlineWatch watch(executor, socket, deadline);
        auto [error] = co_await socket.async_connect(endpoint_of(*address), use_tuple);
        if ((error || watch.passed()) && !connected_by_now(socket))
            co_return connect_failed(error_of(error, watch));
    }
    // A connection that cannot be set up as every exchange needs fails as a connect does: the
    // device is never asked.
    for (const SocketOption& option : connected_options)
        if (::setsockopt(socket.native_handle(), option.level, option.name, &option.value,
                         sizeof option.value) != 0)
            co_return failed(UpstreamFailureKind::connect_refused, option.setting, host,
                             errno_text(errno));
    co_return UpstreamConnection(std::move(socket), std::move(host), counters);
}

bool UpstreamConnection::idle_and_open() {
    if (unasked_) return false;
    pollfd idle{socket_.native_handle(), POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&idle, 1, 0)) < 0 && errno == EINTR) {
    }
    return ready == 0;
}

asio::awaitable<UpstreamOutcome> UpstreamConnection::exchange(const UpstreamRequest& request,
                                                              std::uint8_t unit,
                                                              UpstreamDeadline deadline) {
    // A unit identifier reserved on a Modbus line is a request the protocol cannot carry.
    if (reserved_unit(unit))
        co_return failed(UpstreamFailureKind::malformed, "setting the unit identifier", host_,
                         errno_text(EINVAL));
    const DeadlineWatch watch(co_await asio::this_coro::executor, socket_, deadline);
    Exchange exchange(socket_, host_, deadline, watch);
    auto outcome = co_await exchange.run(request, unit);
    unasked_ = exchange.unasked();
    co_return outcome;
}

}  // namespace tarn_wick
