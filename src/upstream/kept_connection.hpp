#pragma once
// An upstream connection kept open from one exchange to the next. It is opened by the first
// exchange that needs it, closed after any failure (the next exchange opens a fresh one) and when
// it is destroyed. Not shared: one thread at a time uses it.

#include <expected>
#include <optional>

#include "upstream/upstream_connection.hpp"
#include "upstream/upstream_target.hpp"

namespace tarn_wick {

class KeptConnection {
  public:
    // One exchange that ends by `deadline`, connect included; one whose deadline has passed
    // already is not sent at all. When the connection kept from before turns out closed or
    // broken (the device closed it while idle, was restarted, or the connection broke) before
    // any byte of the request went out, or after a read went out, the request is sent on a fresh
    // connection, within what is left of the time; it fails only when the fresh connection fails
    // too. A write that went out is never sent a second time.
    std::expected<UpstreamAnswer, UpstreamFailure> exchange(const UpstreamTarget& target,
                                                            const UpstreamRequest& request,
                                                            UpstreamDeadline deadline);

  private:
    std::expected<UpstreamAnswer, UpstreamFailure> exchange_in_time(const UpstreamTarget& target,
                                                                    const UpstreamRequest& request,
                                                                    UpstreamDeadline deadline);
    std::expected<UpstreamAnswer, UpstreamFailure> exchange_on_fresh(const UpstreamTarget& target,
                                                                     const UpstreamRequest& request,
                                                                     UpstreamDeadline deadline);
    std::expected<UpstreamAnswer, UpstreamFailure> exchange_on_open(const UpstreamTarget& target,
                                                                    const UpstreamRequest& request,
                                                                    UpstreamDeadline deadline);

    std::optional<UpstreamConnection> open_;
};

}  // namespace tarn_wick
