#pragma once
// A plain HTTP/1.1 client over a loopback TCP connection, for tests and benchmarks that meet the
// metrics endpoint as a scraper or a misbehaving client would.

#include <chrono>
#include <cstdint>
#include <string>

namespace tarn_wick::harness {

struct HttpReply {
    int status = 0;  // 0 when the server closed without an answer
    std::string head;
    std::string body;
};

// Sends `request` byte for byte to 127.0.0.1:`port` and reads until the server closes the
// connection; throws std::runtime_error when it cannot connect or nothing ends within `limit`.
HttpReply http_exchange(std::uint16_t port, const std::string& request,
                        std::chrono::seconds limit = std::chrono::seconds(20));

// A GET of `path` that asks the server to close once it has answered.
HttpReply http_get(std::uint16_t port, const std::string& path);

// A connection that sends part of a request, then nothing.
class SilentClient {
  public:
    SilentClient(std::uint16_t port, const std::string& part);
    ~SilentClient();
    SilentClient(const SilentClient&) = delete;
    SilentClient& operator=(const SilentClient&) = delete;

    // True once the server has closed the connection, waiting at most `limit`.
    bool closed_within(std::chrono::seconds limit);

  private:
    int socket_ = -1;
};

}  // namespace tarn_wick::harness
