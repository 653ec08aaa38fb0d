#pragma once
// The command line parser.

#include "config/cli.hpp"

namespace tarn_wick {

// Parses the process arguments (argv[0] included). Help and version end the process with
// status 0, every usage error with status 2.
Cli parse_cli(int argc, const char* const* argv);

}  // namespace tarn_wick
