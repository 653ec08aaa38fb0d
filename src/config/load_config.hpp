#pragma once

#include "config/cli.hpp"
#include "config/config_cell.hpp"

namespace tarn_wick {

// Reads, checks and offers the configuration file named by `cli.config` to `cell`, printing
// "Parsed!"; a cell filled already keeps its configuration. Every failure ends the process here.
void load_config(const Cli& cli, ConfigCell& cell = CONFIG);

}  // namespace tarn_wick
