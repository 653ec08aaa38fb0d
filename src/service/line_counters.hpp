#pragma once
// The counters of every serial line started so far, kept by name for the life of the process so
// that a line reopened after a hang-up goes on counting. Used on the supervisor's thread only; the
// endpoints touch nothing but their own counters.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gateway/endpoint_counters.hpp"

namespace tarn_wick {

class LineCounters {
  public:
    using Entry = std::pair<std::string, std::shared_ptr<EndpointCounters>>;

    // The counters of line `name`, made on first use.
    std::shared_ptr<EndpointCounters> of(const std::string& name);

    // In the order the lines were first started.
    const std::vector<Entry>& lines() const { return lines_; }

  private:
    std::vector<Entry> lines_;
};

}  // namespace tarn_wick
