#pragma once
// Which connection carries the upstream exchanges of each line and of the logger, under the
// client's `connection` setting.

#include <asio/any_io_executor.hpp>
#include <memory>

#include "config/records.hpp"
#include "service/endpoint_workers.hpp"
#include "upstream/shared_connection.hpp"

namespace tarn_wick {

class UpstreamLanes {
  public:
    // The kept connections' turns run where the workers run the lines that never block.
    UpstreamLanes(const ClientCfg& client, EndpointWorkers& workers);
    // The same for a device with connection setting `mode`.
    UpstreamLanes(UpstreamConnectionMode mode, EndpointWorkers& workers);

    // The kept connection of one user of the device, a line or the logger: none under
    // "per-request" (a new connection for each exchange), a new one of its own under "per-line",
    // the one that every user shares under "shared".
    std::shared_ptr<SharedConnection> for_user() const;

    // Whether the users' exchanges are awaited on kept connections: then none blocks a thread.
    bool kept() const { return mode_ != UpstreamConnectionMode::per_request; }

  private:
    UpstreamConnectionMode mode_;
    asio::any_io_executor executor_;
    std::shared_ptr<SharedConnection> shared_;
};

}  // namespace tarn_wick
