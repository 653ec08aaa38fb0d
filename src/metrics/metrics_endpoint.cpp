/*
 * Puts the two metrics pages on an HTTP server. Both page functions hold a share of `observed`, so
 * the data outlives the caller's pointer, and the text is built anew per request.
 */
#include "metrics/metrics_endpoint.hpp"

#include <utility>
#include <vector>

#include "metrics/metrics_text.hpp"
#include "metrics/status_page.hpp"

namespace tarn_wick {

std::expected<std::unique_ptr<HttpServer>, std::error_code> start_metrics_endpoint(
    const SocketAddress& listen, std::shared_ptr<const Observed> observed) {
    std::vector<HttpPage> pages = {
        {"/metrics", "text/plain; version=0.0.4; charset=utf-8",
         [observed] { return metrics_text(*observed); }},
        {"/", "text/html; charset=utf-8", [observed] { return status_page(*observed); }},
    };
    return HttpServer::start(listen, std::move(pages));
}

}  // namespace tarn_wick
