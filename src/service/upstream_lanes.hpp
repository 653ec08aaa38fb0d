#pragma once
// Where the upstream exchanges of each line and of the logger run, under the client's
// `connection` setting.

#include <memory>

#include "config/records.hpp"
#include "upstream/exchange_lane.hpp"

namespace tarn_wick {

class UpstreamLanes {
  public:
    // Starts the one lane that every user shares under "shared". Throws std::system_error
    // "failed to spawn thread" when its thread cannot be created.
    explicit UpstreamLanes(const ClientCfg& client);
    // The same for a device with connection setting `mode`.
    explicit UpstreamLanes(UpstreamConnectionMode mode);

    // The lane of one user of the device, a line or the logger: none under "per-request" (a new
    // connection for each exchange), a new lane of its own under "per-line", the shared one under
    // "shared". Throws as the constructor does.
    std::shared_ptr<ExchangeLane> for_user() const;

  private:
    UpstreamConnectionMode mode_;
    std::shared_ptr<ExchangeLane> shared_;
};

}  // namespace tarn_wick
