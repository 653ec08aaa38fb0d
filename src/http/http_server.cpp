#include "http/http_server.hpp"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/logging.hpp"

namespace tarn_wick {

namespace {

// The head of a request and the head of its answer share this memory: a browser's request
// takes about 1 KiB of it.
constexpr std::size_t connection_memory = 8 * 1024;
constexpr unsigned idle_seconds = 10;
// A few browsers and a scraper; beyond that a client waits in the listen queue.
constexpr unsigned most_connections = 32;

// Nothing on the pages asks for anything but inline styles, and nothing is cached.
constexpr const char* content_security = "default-src 'none'; style-src 'unsafe-inline'";

std::unexpected<std::error_code> last_system_error() {
    return std::unexpected(std::error_code(errno, std::system_category()));
}

struct SocketCloser {
    int socket;
    ~SocketCloser() {
        if (socket >= 0) ::close(socket);
    }
    int release() { return std::exchange(socket, -1); }
};

// Bound here rather than by the library, so that a refusal says why, as the system said it.
std::expected<int, std::error_code> listening_socket(SocketAddress& address) {
    SocketCloser listener{::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (listener.socket < 0) return last_system_error();
    const int reuse = 1;  // a restart must not wait for the last run's connections to time out
    if (::setsockopt(listener.socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        return last_system_error();
    const NativeSocketAddress native = native_socket_address(address);
    if (::bind(listener.socket, native.get(), native.length) != 0 ||
        ::listen(listener.socket, SOMAXCONN) != 0)
        return last_system_error();
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listener.socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return last_system_error();
    address.port =
        ntohs(address.family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    return listener.release();
}

void log_library_message(void*, const char* format, va_list arguments) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string_view message(text);
    while (message.ends_with('\n')) message.remove_suffix(1);
    logs::main().debug("metrics endpoint: {}", message);
}

MHD_Result send(MHD_Connection* connection, unsigned status, const char* content_type,
                const std::string& body) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_SECURITY_POLICY, content_security);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result send_text(MHD_Connection* connection, unsigned status, const std::string& text) {
    return send(connection, status, "text/plain; charset=utf-8", text + "\n");
}

// HEAD is GET without the body, which the library leaves out by itself.
bool reads_only(const char* method) {
    return std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
           std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
}

// Answers at the first call, before any body: a body is never read, since no method that
// carries one is served.
MHD_Result answer_request(void* pages, MHD_Connection* connection, const char* path,
                          const char* method, const char*, const char*, std::size_t*, void**) {
    if (!reads_only(method))
        return send_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET is served here");
    const auto& served = *static_cast<const std::vector<HttpPage>*>(pages);
    const auto page = std::ranges::find(served, std::string_view(path), &HttpPage::path);
    if (page == served.end()) return send_text(connection, MHD_HTTP_NOT_FOUND, "Not found");
    try {
        return send(connection, MHD_HTTP_OK, page->content_type.c_str(), page->body());
    } catch (const std::exception& failure) {
        logs::main().error("metrics endpoint: {} failed: {}", page->path, failure.what());
        return send_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "The page failed");
    }
}

}  // namespace

std::expected<std::unique_ptr<HttpServer>, std::error_code> HttpServer::start(
    const SocketAddress& address, std::vector<HttpPage> pages) {
    SocketAddress bound = address;
    auto listener = listening_socket(bound);
    if (!listener) return std::unexpected(std::move(listener.error()));
    std::unique_ptr<HttpServer> server(new HttpServer(std::move(bound), std::move(pages)));
    const unsigned family_flag = address.family == AF_INET6 ? MHD_USE_IPv6 : 0;
    server->daemon_ = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG | family_flag, 0, nullptr, nullptr,
        &answer_request, &server->pages_, MHD_OPTION_EXTERNAL_LOGGER, &log_library_message, nullptr,
        MHD_OPTION_LISTEN_SOCKET, *listener, MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory,
        MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds, MHD_OPTION_CONNECTION_LIMIT, most_connections,
        MHD_OPTION_END);
    // The library may have closed the socket already when it fails, so it is left alone. It
    // fails only for want of memory or of a thread.
    if (server->daemon_ == nullptr)
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return server;
}

HttpServer::~HttpServer() {
    MHD_stop_daemon(daemon_);
}

}  // namespace tarn_wick
