#pragma once

#include <memory>
#include <stop_token>

#include "config/config_cell.hpp"
#include "registers/connection_pool.hpp"
#include "registers/logger_status.hpp"
#include "upstream/exchange_lane.hpp"
#include "upstream/upstream_counters.hpp"

namespace tarn_wick {

// The register logger's thread body: samples the configured registers into the database for
// ever, counting in `status`, and its exchanges in `upstream`. It never throws: a fatal condition
// ends it with a diagnostic on standard error and its reason in `status`. Each sample is read on
// a new connection, or on `lane`'s kept connection when there is one.
void run_register_logger(LoggerStatus& status, UpstreamCounters& upstream,
                         std::shared_ptr<ExchangeLane> lane = nullptr);

// The same body reading `config` and opening its store with `pool`; it also returns once `stop`
// is requested, at the latest when the sample under way is done. Its exchanges are counted in
// `upstream`, if any.
void run_register_logger_until_stopped(const ConfigCell& config, std::stop_token stop,
                                       LoggerStatus& status, PoolSettings pool = {},
                                       std::shared_ptr<ExchangeLane> lane = nullptr,
                                       UpstreamCounters* upstream = nullptr);

}  // namespace tarn_wick
