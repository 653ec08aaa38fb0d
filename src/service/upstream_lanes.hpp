#pragma once
// Which connection carries the upstream exchanges of each line and of the logger, under the
// client's `connection` setting.

#include <asio/any_io_executor.hpp>
#include <memory>

#include "config/records.hpp"
#include "upstream/shared_connection.hpp"

namespace tarn_wick {

class UpstreamLanes {
  public:
    // The kept connections' turns run on `executor`, the run time's.
    UpstreamLanes(const ClientCfg& client, asio::any_io_executor executor);
    // The same for a device with connection setting `mode`.
    UpstreamLanes(UpstreamConnectionMode mode, asio::any_io_executor executor);

    // The kept connection of one user of the device, a line or the logger: none under
    // "per-request" (a new connection for each exchange), a new one of its own under "per-line",
    // the one that every user shares under "shared".
    std::shared_ptr<SharedConnection> for_user() const;

  private:
    UpstreamConnectionMode mode_;
    asio::any_io_executor executor_;
    std::shared_ptr<SharedConnection> shared_;
};

}  // namespace tarn_wick
