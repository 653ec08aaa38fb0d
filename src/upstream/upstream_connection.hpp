#pragma once
// A Modbus TCP connection to the upstream device, and the one exchange that runs on it. The
// connection holds nothing but its socket: whoever holds the connection decides how long it
// lives, one request or many.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "modbus/types.hpp"
#include "upstream/upstream_counters.hpp"
#include "upstream/upstream_failure.hpp"

namespace tarn_wick {

// The latest moment an exchange may end, connect included; none: no time limit.
using UpstreamDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The deadline of a request that came at `since` and may take `limit_ms` (none: no limit).
UpstreamDeadline deadline_after(std::optional<std::uint32_t> limit_ms,
                                std::chrono::steady_clock::time_point since);

// The request's PDU, sent as it is, of any function code.
using UpstreamRequest = modbus::Pdu;

// The device's normal answer, its PDU as received once checked against the request.
using UpstreamAnswer = modbus::Pdu;

class UpstreamConnection {
  public:
    // Connects to `host`, a numeric socket address with its port; counted in `counters` (if
    // any) while it is open.
    static std::expected<UpstreamConnection, UpstreamFailure> open(
        const std::string& host, UpstreamDeadline deadline, UpstreamCounters* counters = nullptr);

    // One request, carrying unit identifier `unit`, and its answer, read by the length its
    // header gives. An answer is taken only if it is the request's own: its transaction
    // identifier, unit and function, and for the functions whose answer the request tells, a
    // read's byte count or a write's echo. The device's exception is a failure. A failure says
    // whether any byte of the request went out. After a failure the connection is in no known
    // state: close it, so that a late answer can never be taken for a later request.
    std::expected<UpstreamAnswer, UpstreamFailure> exchange(const UpstreamRequest& request,
                                                            std::uint8_t unit,
                                                            UpstreamDeadline deadline);

    // False once the device has closed the connection, reset it, or sent anything unasked since
    // the last answer, and once TCP has given it up: then it can carry no further exchange.
    bool idle_and_open() const;

  private:
    // The connected socket, closed with the connection.
    class Socket {
      public:
        explicit Socket(int fd) : fd_(fd) {}
        Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
        Socket& operator=(Socket&& other) noexcept {
            std::swap(fd_, other.fd_);
            return *this;
        }
        ~Socket();
        int fd() const { return fd_; }

      private:
        int fd_;
    };

    UpstreamConnection(Socket socket, std::string host, UpstreamCounters* counters)
        : socket_(std::move(socket)), host_(std::move(host)), counted_(counters) {}

    Socket socket_;
    std::string host_;
    OpenConnectionCount counted_;
};

}  // namespace tarn_wick
