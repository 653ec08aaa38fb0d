/*
 * Hands out configuration cells from a mutex-guarded deque that is never destroyed; adding cells
 * at its end leaves earlier references valid.
 */
#include "support/config_cells.hpp"

#include <deque>
#include <mutex>

namespace tarn_wick::testing {

ConfigCell& filled_cell(ConfigSet set) {
    static auto& mutex = *new std::mutex;
    static auto& cells = *new std::deque<ConfigCell>;
    std::lock_guard lock(mutex);
    ConfigCell& cell = cells.emplace_back();
    cell.offer(std::move(set));
    return cell;
}

}  // namespace tarn_wick::testing
