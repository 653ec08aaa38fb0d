#pragma once
// Why an upstream exchange failed, as a value that travels up to whoever chooses the answer.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn_wick {

// How an exchange failed. Every failure is one of these: what a master is answered, whether a
// kept connection tries again and how the metrics count it are read from the kind alone.
enum class UpstreamFailureKind {
    // The host text is no socket address: nothing was tried.
    address,
    // The device, or the network on the way to it (no route, say), refused the connection.
    connect_refused,
    // The time limit ran out before the connection was made.
    connect_timed_out,
    // The connection was closed, reset or broke before any byte of the request went out.
    closed_before_send,
    // The same once bytes of the request went out: the device may have performed it.
    closed_after_send,
    // The time limit ran out on an open connection, or before the request could go out.
    timed_out,
    // An answer that does not fit the request, or a request the protocol cannot carry.
    malformed,
    // The device answered with an exception code.
    device_exception,
};

struct UpstreamFailure {
    UpstreamFailureKind kind;
    std::string description;       // the diagnostic line's text: step, device and cause
    std::uint8_t device_code = 0;  // the device's exception code, for device_exception
};

// The failure of a request whose deadline passed before its exchange began (it waited for the
// exchanges before it, or for a thread): it is not sent, and it fails as the time limit does.
inline UpstreamFailure unsent_after_deadline(const std::string& host) {
    return {UpstreamFailureKind::timed_out,
            "the request to " + host + " was not sent: its time limit ran out while it waited"};
}

// The record written when an upstream exchange failed. The failure's detail stays on the worker
// thread's diagnostic line, so this text deliberately says nothing about the cause.
inline constexpr std::string_view upstream_failure_text = "Request to the upstream device failed";

}  // namespace tarn_wick
