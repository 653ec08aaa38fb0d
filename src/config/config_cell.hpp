#pragma once
// The process-wide configuration: filled once, then read without locks by every thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "config/records.hpp"

namespace tarn_wick {

class ConfigCell {
  public:
    // Installs `set` if the cell is empty; returns false (and drops `set`) if it was filled
    // already.
    bool offer(ConfigSet set);
    // The installed configuration, or nullptr while the cell is empty.
    const ConfigSet* get() const { return value_.load(std::memory_order_acquire); }

  private:
    std::mutex fill_;
    std::unique_ptr<const ConfigSet> owned_;
    std::atomic<const ConfigSet*> value_{nullptr};
};

// The configuration of this process. The cell is never destroyed, so threads that still read it
// while the process exits never see it released.
extern ConfigCell& CONFIG;

// Copies of parts of a filled cell; a cell still empty is a programming error and ends the process.
ClientCfg get_client(const ConfigCell& cell = CONFIG);
std::vector<ServerCfg> get_servers(const ConfigCell& cell = CONFIG);
DBSettings get_db_settings(const ConfigCell& cell = CONFIG);
std::optional<MetricsSettings> get_metrics(const ConfigCell& cell = CONFIG);
std::vector<ModbusTCPDevice> get_devices(const ConfigCell& cell = CONFIG);

}  // namespace tarn_wick
