#pragma once
// A Modbus TCP device simulated with libmodbus's server API: a full map of holding registers,
// any number of connections at once, served on a thread of its own. Used by the demo, the tests
// and the benchmarks.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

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

    std::size_t connections_accepted() const { return accepted_.load(); }
    std::size_t connections_open() const { return open_.load(); }
    std::size_t requests_served() const { return served_.load(); }
    // The unit identifiers of every request received so far, in order.
    std::vector<std::uint8_t> unit_ids_seen() const;

  private:
    void serve();
    bool serve_one(int client);  // false when the client has gone and was closed

    std::string address_;
    std::uint16_t port_ = 0;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;  // guards map_, exception_ and units_
    std::optional<std::uint8_t> exception_;
    std::vector<std::uint8_t> units_;
    std::atomic<std::size_t> accepted_{0}, open_{0}, served_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tarn_wick::sim
