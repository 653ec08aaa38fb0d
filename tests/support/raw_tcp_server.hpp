#pragma once
// A TCP peer on loopback that misbehaves on purpose, for the cases a real Modbus server cannot
// show: it answers late, wrongly or not at all, or closes the connection. Each accepted connection
// goes to the handler, one at a time, and is closed when the handler returns. Meanwhile the next
// clients wait, or are reset at once, as by a device that takes one client.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn_wick::testing {

using Bytes = std::vector<std::uint8_t>;

class RawTcpServer;

class RawConnection {
  public:
    RawConnection(int socket, RawTcpServer& server) : socket_(socket), server_(server) {}

    // One Modbus TCP frame: the MBAP header and as many bytes as its length field gives. Empty
    // when the peer closes (or the server stops) first.
    Bytes read_frame();
    void send(const Bytes& bytes);
    // Each byte in a TCP segment of its own, as a slow gateway or radio link hands them over.
    void send_in_pieces(const Bytes& bytes);
    // Waits until the peer closes its side; false when the server stops first.
    bool wait_for_close();
    // The connection ends with a reset (RST) instead of a close when the handler returns, as a
    // device does that drops a client at once.
    void reset_on_return();

  private:
    bool read_exactly(std::uint8_t* into, std::size_t size);
    bool readable();

    int socket_;
    RawTcpServer& server_;
};

// The frame that answers `request` with `pdu`: the request's transaction, protocol and unit.
Bytes mbap_reply(const Bytes& request, const Bytes& pdu);

// A right answer to a read (every value 0x1234) or a write (its echo).
Bytes right_answer(const Bytes& request);

// Answers every request rightly until the peer closes: a device that serves one client at a time.
void serve_rightly(RawConnection& connection);

enum class OtherClients { wait, reset };

class RawTcpServer {
  public:
    using Handler = std::function<void(RawConnection&)>;

    // Listens on `address` ("127.0.0.1" or "::1") at a free port. Throws std::runtime_error.
    explicit RawTcpServer(Handler handler, std::string address = "127.0.0.1",
                          OtherClients others = OtherClients::wait);
    ~RawTcpServer();
    RawTcpServer(const RawTcpServer&) = delete;
    RawTcpServer& operator=(const RawTcpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string host() const;
    std::size_t connections_accepted() const { return accepted_.load(); }
    std::size_t connections_reset() const { return reset_.load(); }
    // Every frame that a handler read, in order.
    std::vector<Bytes> frames_received() const;

  private:
    void serve();
    void record(Bytes frame);
    // Waits until `fd` is readable, resetting the clients that come meanwhile if so asked; false
    // when the server stops first.
    bool wait_readable(int fd);
    void reset_next_client();

    friend class RawConnection;
    Handler handler_;
    std::string address_;
    OtherClients others_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<Bytes> frames_;
    std::atomic<std::size_t> accepted_{0}, reset_{0};
    std::thread thread_;
};

}  // namespace tarn_wick::testing
