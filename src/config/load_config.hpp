#pragma once

#include "startup/cli.hpp"

namespace tarn_wick {

// Reads, checks and installs the configuration file named by `cli.config` into CONFIG, printing
// "Parsed!". Every failure ends the process here.
void load_config(const Cli& cli);

}  // namespace tarn_wick
