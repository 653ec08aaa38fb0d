// The serving loop of one Modbus RTU server endpoint: one request at a time, each answered and on
// the wire before the next is read.
#include "serial/serial_endpoint.hpp"

#include <fmt/core.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <deque>

#include "base/logging.hpp"
#include "base/output.hpp"
#include "modbus/limits.hpp"
#include "modbus/rtu_framer.hpp"
#include "modbus/rtu_request.hpp"
#include "modbus/rtu_response.hpp"
#include "modbus/rtu_silence.hpp"
#include "serial/line_watch.hpp"
#include "serial/own_echo.hpp"

namespace tarn_wick {

namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using Frame = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

std::uint32_t baud_rate_of(asio::serial_port& port) {
    asio::serial_port_base::baud_rate rate;
    std::error_code unknown;  // leaves 0, which times silences as on a fast line
    port.get_option(rate, unknown);
    return rate.value();
}

// Reads the line into a framer and tells the framer of each silence between the bytes.
class FrameReader {
  public:
    FrameReader(asio::serial_port& port, LineWatch& watch)
        : FrameReader(port, watch, baud_rate_of(port)) {}

    // When the last bytes of the request were read: its arrival.
    RequestArrival last_bytes_at() const { return last_bytes_at_; }

    // Waits until the answer just written has left the line: the bytes the line still holds, at
    // 11 bits a character, and one more for the character on the wire. A line that holds
    // nothing (a pseudo-terminal) has nothing to wait for.
    asio::awaitable<void> wait_until_sent() {
        int queued = 0;
        if (baud_rate_ == 0 || ::ioctl(port_.native_handle(), TIOCOUTQ, &queued) != 0 ||
            queued <= 0)
            co_return;
        timer_.expires_after(
            modbus::time_on_wire(static_cast<std::size_t>(queued) + 1, baud_rate_));
        co_await timer_.async_wait(use_tuple);
    }

    // Waits until `delay` has passed since the last bytes of the request were read.
    asio::awaitable<void> hold_answer(std::chrono::milliseconds delay) {
        timer_.expires_at(last_bytes_at_ + delay);
        co_await timer_.async_wait(use_tuple);
    }

    // Reads back the answer just sent on a line that hears itself: as many bytes as were sent,
    // or fewer if they do not come in time. Bytes behind the echo begin the next request.
    asio::awaitable<std::expected<Frame, std::error_code>> read_echo(std::size_t sent) {
        timer_.expires_after(echo_time(sent));
        Frame heard;
        while (heard.size() < sent) {
            auto [error, bytes] = co_await read_racing_timer();
            if (bytes == 0) {
                if (error && error != asio::error::operation_aborted)
                    co_return std::unexpected(error);
                break;
            }
            const std::size_t echo = std::min(bytes, sent - heard.size());
            heard.insert(heard.end(), buffer_.begin(), buffer_.begin() + echo);
            if (echo < bytes) take(std::span(buffer_).subspan(echo, bytes - echo));
        }
        co_return heard;
    }

    // The next request frame, or the error that ended reading (eof at the end of the stream).
    asio::awaitable<std::expected<Frame, std::error_code>> next_frame() {
        for (;;) {
            if (!cut_.empty()) {
                Frame frame = std::move(cut_.front().frame);
                arrived_at_ = cut_.front().last_byte_read;
                cut_.pop_front();
                co_return frame;
            }
            if (!framer_.holds_partial()) {
                auto [error, bytes] = co_await read_some();
                if (error) co_return std::unexpected(error);
                take(bytes);
                continue;
            }
            auto [error, bytes] = co_await read_within_silence();
            if (bytes > 0) {
                take(bytes);
            } else if (error && error != asio::error::operation_aborted) {
                co_return std::unexpected(error);
            } else {
                framer_.on_silence(awaited_);
                collect();
                awaited_ = modbus::Silence::Abandon;
            }
        }
    }

    // When the last byte of the frame that next_frame gave last was read.
    Clock::time_point arrived_at() const { return arrived_at_; }

  private:
    struct CutFrame {
        Frame frame;
        Clock::time_point last_byte_read;
    };

    FrameReader(asio::serial_port& port, LineWatch& watch, std::uint32_t baud_rate)
        : port_(port),
          timer_(port.get_executor()),
          baud_rate_(baud_rate),
          inter_frame_(modbus::inter_frame_silence(baud_rate)),
          abandon_(modbus::abandon_silence(baud_rate)),
          framer_([&watch](std::span<const std::uint8_t> run, modbus::DropReason reason) {
              watch.discarded(run, reason);
          }) {}

    asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some() {
        return port_.async_read_some(asio::buffer(buffer_), use_tuple);
    }

    // A read raced against the awaited silence. Both finish before this returns, so bytes that
    // came in the same instant as the silence are handed back, never dropped: a read the silence
    // cancelled gives operation_aborted and no bytes.
    asio::awaitable<std::tuple<std::error_code, std::size_t>> read_within_silence() {
        timer_.expires_after(awaited_ == modbus::Silence::InterFrame ? inter_frame_
                                                                     : abandon_ - inter_frame_);
        return read_racing_timer();
    }

    asio::awaitable<std::tuple<std::error_code, std::size_t>> read_racing_timer() {
        auto [order, error, bytes, timer_error] =
            co_await asio::experimental::make_parallel_group(
                port_.async_read_some(asio::buffer(buffer_), asio::experimental::deferred),
                timer_.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        co_return std::tuple{error, bytes};
    }

    void take(std::size_t bytes) { take({buffer_.data(), bytes}); }
    void take(std::span<const std::uint8_t> bytes) {
        framer_.feed(bytes);
        awaited_ = modbus::Silence::InterFrame;
        last_bytes_at_ = Clock::now();
        collect();
    }

    // The frames the framer has cut, each with the moment its last byte was read.
    void collect() {
        while (auto frame = framer_.next_frame())
            cut_.push_back({std::move(*frame), last_bytes_at_});
    }

    // The bytes' time on the wire, and the silence after which a piece of a frame is given up:
    // adapters hand received bytes over that late.
    std::chrono::microseconds echo_time(std::size_t bytes) const {
        return modbus::time_on_wire(bytes, baud_rate_) + abandon_;
    }

    asio::serial_port& port_;
    asio::steady_timer timer_;
    std::uint32_t baud_rate_;
    std::chrono::microseconds inter_frame_;
    std::chrono::microseconds abandon_;
    modbus::RtuFramer framer_;
    std::deque<CutFrame> cut_;
    modbus::Silence awaited_ = modbus::Silence::InterFrame;
    Clock::time_point last_bytes_at_, arrived_at_;
    std::array<std::uint8_t, modbus::max_rtu_frame> buffer_{};
};

// Where a line sends its requests: the client's kept connection, if any (routed devices have
// their own), and the context lent to the worker thread of each request that takes a new
// connection. A line asks one request at a time, so never two workers hold the context at once.
struct Upstream {
    SharedConnection* client_shared;
    asio::io_context worker_context{1};
};

// The outcome of a call for a device: on its kept connection in turn with the connection's other
// users, while the endpoint holds no worker; without one on a new connection, blocking the worker
// for the whole exchange.
asio::awaitable<modbus::Outcome> outcome_of(UpstreamCall call, Upstream& upstream,
                                            const ForwardingService& service) {
    SharedConnection* shared =
        call.route != nullptr ? call.route->connection.get() : upstream.client_shared;
    if (shared == nullptr) co_return service.perform(std::move(call), upstream.worker_context);
    co_return co_await service.perform(std::move(call), *shared);
}

// Every request goes to the service, whatever its unit address, function and fields. One that
// no device has a part in is answered at once: it never waits behind the exchanges of a kept
// connection's other users.
asio::awaitable<Frame> answer(const Frame& frame, RequestArrival arrival,
                              const ForwardingService& service, Upstream& upstream) {
    modbus::Request request = modbus::decode_request(frame);
    const std::uint8_t unit = request.unit;
    const std::uint8_t function = modbus::function_code(request.body);
    auto prepared = service.prepare(std::move(request), arrival);
    if (auto* call = std::get_if<UpstreamCall>(&prepared)) {
        const modbus::Outcome outcome = co_await outcome_of(std::move(*call), upstream, service);
        co_return modbus::encode_response(unit, function, outcome);
    }
    co_return modbus::encode_response(unit, function, std::get<modbus::Outcome>(prepared));
}

// Writes what the line's buffer takes at once, which is a whole frame unless the line is held
// back; the rest, if any, as the line takes it, without holding a worker.
asio::awaitable<std::error_code> send(asio::serial_port& port, const Frame& response) {
    std::size_t written = 0;
    while (written < response.size()) {
        const ssize_t count =
            ::write(port.native_handle(), response.data() + written, response.size() - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return std::error_code(errno, std::system_category());
        } else {
            break;
        }
    }
    if (written == response.size()) co_return std::error_code{};
    auto [error, rest] = co_await asio::async_write(
        port, asio::buffer(response.data() + written, response.size() - written), use_tuple);
    co_return error;
}

struct LoopEnd {
    const char* failed_step = nullptr;  // null at the end of the stream
    std::error_code error;
};

LoopEnd reading_ended(std::error_code error) {
    if (error == asio::error::eof) return LoopEnd{};
    return LoopEnd{"receive", error};
}

asio::awaitable<LoopEnd> serve_requests(SerialLine& line, const ForwardingService& service,
                                        LineWatch& watch, SharedConnection* shared) {
    asio::serial_port& port = line.port();
    const Turnaround turnaround = line.turnaround();
    FrameReader reader(port, watch);
    OwnEcho own_echo(baud_rate_of(port));
    Upstream upstream{shared};
    for (;;) {
        auto frame = co_await reader.next_frame();
        if (!frame) co_return reading_ended(frame.error());
        if (own_echo.heard_back(*frame, reader.arrived_at())) {
            watch.heard_own_answer(*frame);
            continue;
        }
        watch.received(*frame);
        const RequestArrival arrival = reader.last_bytes_at();
        const Frame response = co_await answer(*frame, arrival, service, upstream);
        if (response.empty()) {  // not ours to answer
            watch.not_answered();
            continue;
        }
        if (turnaround.reply_delay.count() > 0) co_await reader.hold_answer(turnaround.reply_delay);
        const auto written = Clock::now();
        if (auto error = co_await send(port, response)) co_return LoopEnd{"write", error};
        co_await reader.wait_until_sent();
        watch.sent(response);
        if (turnaround.echo) {
            auto heard = co_await reader.read_echo(response.size());
            if (!heard) co_return reading_ended(heard.error());
            watch.echoed(response, *heard);
        } else {
            own_echo.answered(response, written, Clock::now());
        }
    }
}
}  // namespace

asio::awaitable<std::string> serve_endpoint(SerialLine line, ForwardingService service,
                                            std::string name,
                                            std::shared_ptr<SharedConnection> shared) {
    LineWatch watch(name, service.counters());
    const LoopEnd end = co_await serve_requests(line, service, watch, shared.get());
    if (!end.failed_step) {
        logs::main().debug("Serial server {}: end of stream", name);
    } else {
        const std::string description = fmt::format("Serial server {}: {} failed: {}", name,
                                                    end.failed_step, end.error.message());
        logs::main().debug("{}", description);
        print_diagnostic(description);
    }
    co_return name;
}

}  // namespace tarn_wick
