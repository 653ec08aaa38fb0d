#pragma once
// Why an upstream exchange failed, as a value that travels up to whoever chooses the answer.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_wick {

// The step of an exchange that failed: reading the address text, opening the connection, or the
// request and its answer on an open connection.
enum class UpstreamStep { address, connect, exchange };

struct UpstreamFailure {
    UpstreamStep step = UpstreamStep::exchange;
    int error = 0;  // errno of the failed call (libmodbus's own codes included); 0 for an address
    std::optional<std::uint8_t> device_exception;  // the device's exception code, if it sent one
    std::string description;  // the diagnostic line's text: step, device and cause
    // Whether any byte of the request went out: from then on the device may have performed it.
    bool request_sent = false;
};

// The failure of a request whose deadline passed before its exchange began (it waited for the
// exchanges before it, or for a thread): it is not sent, and it fails as the time limit does.
inline UpstreamFailure unsent_after_deadline(const std::string& host) {
    return {UpstreamStep::exchange, ETIMEDOUT, std::nullopt,
            "the request to " + host + " was not sent: its time limit ran out while it waited"};
}

// The record written when an upstream exchange failed. The failure's detail stays on the worker
// thread's diagnostic line, so this text deliberately says nothing about the cause.
inline constexpr std::string_view upstream_failure_text = "Request to the upstream device failed";

}  // namespace tarn_wick
