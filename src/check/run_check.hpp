#pragma once
// `tarn-wick --check`: explains a loaded configuration and checks what can be checked without
// running anything and without changing anything.

#include <vector>

#include "config/records.hpp"
#include "config/unknown_key.hpp"

namespace tarn_wick {

// Prints the explanation on standard output, the file's unknown keys first; returns the exit
// status: 0 when the gateway would start and serve, 1 when something would fail (each cause on a
// line of its own).
int run_check(const ConfigSet& config, const std::vector<UnknownKey>& unknown_keys);

}  // namespace tarn_wick
