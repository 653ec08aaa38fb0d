#pragma once

#include <vector>

#include "config/cli.hpp"
#include "config/config_cell.hpp"
#include "config/unknown_key.hpp"

namespace tarn_wick {

// Reads, checks and offers the configuration file named by `cli.config` to `cell`, printing
// "Parsed!"; a cell filled already keeps its configuration. Every failure ends the process here.
// Returns the file's unknown keys; a start also logs each as a Warn record (`--check` prints them
// with its other warnings instead).
std::vector<UnknownKey> load_config(const Cli& cli, ConfigCell& cell = CONFIG);

}  // namespace tarn_wick
