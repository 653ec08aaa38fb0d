/*
 * Searches the entries by name and appends a new set of counters when none matches, so repeated
 * calls with one name share one object.
 */
#include "service/line_counters.hpp"

#include <algorithm>

namespace tarn_wick {

std::shared_ptr<EndpointCounters> LineCounters::of(const std::string& name) {
    const auto found =
        std::ranges::find(lines_, name, [](const Entry& entry) { return entry.first; });
    if (found != lines_.end()) return found->second;
    return lines_.emplace_back(name, std::make_shared<EndpointCounters>()).second;
}

}  // namespace tarn_wick
