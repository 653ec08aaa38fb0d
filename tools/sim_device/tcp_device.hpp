#pragma once
// A Modbus TCP device simulated with libmodbus's server API: a full map of holding registers,
// any number of connections at once, served on a thread of its own. Used by the demo, the tests
// and the benchmarks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;
struct timespec;

namespace tarn_wick::sim {

class TcpDevice {
  public:
    // Listens on `address` ("127.0.0.1", "::1", ...) and `port` (0 picks a free one).
    // Throws std::runtime_error when it cannot listen.
    explicit TcpDevice(std::string address = "127.0.0.1", std::uint16_t port = 0);
    ~TcpDevice();
    TcpDevice(const TcpDevice&) = delete;
    TcpDevice& operator=(const TcpDevice&) = delete;

    std::uint16_t port() const { return port_; }
    // The socket address text as the configuration writes it: "127.0.0.1:502", "[::1]:502".
    std::string host() const;

    void set_register(std::uint16_t address, std::uint16_t value);
    std::uint16_t get_register(std::uint16_t address) const;

    // From now on every request is answered with this exception code; nullopt serves normally.
    // libmodbus sends nothing for codes above 0x0B, so a client waiting for the answer would hang:
    // test such codes with a raw peer instead.
    void answer_with_exception(std::optional<std::uint8_t> code);

    // From now on every answer leaves `delay` after its request came in, as from a device that
    // takes that long to answer; other connections are served meanwhile. Zero answers at once.
    void answer_after(std::chrono::milliseconds delay);

    std::size_t connections_accepted() const { return accepted_.load(); }
    std::size_t connections_open() const { return open_.load(); }
    std::size_t requests_served() const { return served_.load(); }
    // The unit identifiers of every request received so far, in order.
    std::vector<std::uint8_t> unit_ids_seen() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct PendingAnswer {
        int client;
        Clock::time_point due;
        std::vector<std::uint8_t> query;
    };

    void serve();
    bool serve_one(int client);  // false when the client has gone and was closed
    void answer(int client, const std::uint8_t* query, int length);
    void answer_due();
    // How long the next answer may wait; null while none waits.
    const timespec* until_next_answer(timespec& storage) const;

    std::string address_;
    std::uint16_t port_ = 0;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;  // guards map_, exception_, delay_ and units_
    std::optional<std::uint8_t> exception_;
    std::chrono::milliseconds delay_{0};
    std::vector<PendingAnswer> pending_;  // touched by the serving thread alone
    std::vector<std::uint8_t> units_;
    std::atomic<std::size_t> accepted_{0}, open_{0}, served_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tarn_wick::sim
