/*
 * Fills the process-wide configuration once, under a mutex, and hands out copies of its parts;
 * readers load one atomic pointer without locking, so an offer must succeed before any getter
 * runs.
 */
#include "config/config_cell.hpp"

#include "base/fatal.hpp"

namespace tarn_wick {

ConfigCell& CONFIG = *new ConfigCell;

bool ConfigCell::offer(ConfigSet set) {
    std::lock_guard lock(fill_);
    // Tested under the lock, so of two racing offers only one installs its set.
    if (get() != nullptr) return false;
    owned_ = std::make_unique<const ConfigSet>(std::move(set));
    // Stored last: the release pairs with the acquire in get, so whoever sees the pointer sees a
    // complete set.
    value_.store(owned_.get(), std::memory_order_release);
    return true;
}

namespace {
const ConfigSet& loaded(const ConfigCell& cell) {
    const ConfigSet* set = cell.get();
    if (set == nullptr) fatal_error("configuration read before it was loaded");
    return *set;
}
}  // namespace

ClientCfg get_client(const ConfigCell& cell) {
    return loaded(cell).client;
}
std::vector<ServerCfg> get_servers(const ConfigCell& cell) {
    return loaded(cell).servers;
}
DBSettings get_db_settings(const ConfigCell& cell) {
    return loaded(cell).db_settings;
}
std::optional<MetricsSettings> get_metrics(const ConfigCell& cell) {
    return loaded(cell).metrics;
}
std::vector<ModbusTCPDevice> get_devices(const ConfigCell& cell) {
    return loaded(cell).devices;
}

}  // namespace tarn_wick
