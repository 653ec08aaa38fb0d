#pragma once
// Loopback addresses for peers that are not there.

#include <string>

namespace tarn_wick::testing {

// A loopback port that nobody listens on, for as long as this lives: it stays bound without
// listening, so connections to it are refused and no other test can take the port meanwhile.
class UnreachableHost {
  public:
    // `loopback` is "127.0.0.1" or "::1".
    explicit UnreachableHost(const std::string& loopback);
    ~UnreachableHost();
    UnreachableHost(const UnreachableHost&) = delete;
    UnreachableHost& operator=(const UnreachableHost&) = delete;

    // The socket address text: "127.0.0.1:PORT" or "[::1]:PORT".
    const std::string& host() const { return host_; }

  private:
    int socket_ = -1;
    std::string host_;
};

// A loopback listener that never accepts, its queue of one filled at once: a further connect is
// neither accepted nor refused (Linux drops its SYN), as with a device too busy to take a client.
class FullListener {
  public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    const std::string& host() const { return host_; }

  private:
    int listener_ = -1;
    int queued_ = -1;
    std::string host_;
};

inline UnreachableHost unreachable_host(const std::string& loopback = "127.0.0.1") {
    return UnreachableHost(loopback);
}

}  // namespace tarn_wick::testing
