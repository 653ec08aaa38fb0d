#pragma once
// A small read-only HTTP/1.1 server (libmicrohttpd) on a thread of its own: a fixed set of pages,
// each made afresh for every GET. Any other path is 404, any other method 405. A request whose
// head does not fit in 8 KiB is refused (431, or 414 for its path), and a connection that stays
// silent for 10 s is closed, so that no client can hold the server's memory or its connections.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/socket_address.hpp"

struct MHD_Daemon;

namespace tarn_wick {

struct HttpPage {
    std::string path;          // "/metrics"
    std::string content_type;  // "text/plain; version=0.0.4; charset=utf-8"
    // Runs on the server's thread for each request.
    std::function<std::string()> body;
};

class HttpServer {
  public:
    // Listens on `address` and serves `pages` until destroyed. The error is the system's.
    static std::expected<std::unique_ptr<HttpServer>, std::error_code> start(
        const SocketAddress& address, std::vector<HttpPage> pages);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Where it listens; the port the system chose when the address asked for port 0.
    const SocketAddress& address() const { return address_; }

  private:
    HttpServer(SocketAddress address, std::vector<HttpPage> pages)
        : address_(std::move(address)), pages_(std::move(pages)) {}

    SocketAddress address_;
    std::vector<HttpPage> pages_;
    MHD_Daemon* daemon_ = nullptr;
};

}  // namespace tarn_wick
