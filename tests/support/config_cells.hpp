#pragma once
// Configuration cells of the tests' own, filled once.

#include "config/config_cell.hpp"

namespace tarn_wick::testing {

// A cell filled with `set` that lives for the rest of the process, as CONFIG does: threads that
// still read a configuration are never left with a released one.
ConfigCell& filled_cell(ConfigSet set);

}  // namespace tarn_wick::testing
