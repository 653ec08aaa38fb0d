#pragma once
// A serial line that hears itself, as a two-wire RS-485 adapter without echo cancellation makes
// it: two pseudo-terminal pairs joined by a thread that copies what the master side sends to the
// gateway side, and what the gateway side sends both to the master side and back to the gateway
// side. One byte of that echo can be altered, as a collision on the bus alters it; or the echo
// left out, for a line of the same make that does not hear itself.

#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#include "harness/raw_pty.hpp"

namespace tarn_wick::harness {

class EchoRelay {
  public:
    struct Options {
        bool echo = true;
        // The position, among all the bytes the gateway side sends, of the one byte whose echo
        // is inverted.
        std::optional<std::size_t> altered_byte{};
    };
    // Throws when the pseudo-terminals cannot be made.
    explicit EchoRelay(Options options);
    EchoRelay();
    ~EchoRelay();
    EchoRelay(const EchoRelay&) = delete;
    EchoRelay& operator=(const EchoRelay&) = delete;

    // Device paths: the gateway opens one, an RTU master the other.
    const std::string& gateway_side() const { return gateway_.path; }
    const std::string& master_side() const { return master_.path; }

  private:
    void relay();
    void copy_from_gateway();
    void copy_from_master();

    Options options_;
    std::size_t gateway_bytes_ = 0;
    RawPty gateway_, master_;
    int stop_ = -1;
    std::thread thread_;
};

}  // namespace tarn_wick::harness
