// Placeholder until the full option table lands.
#include "startup/cli.hpp"

namespace tarn_wick {

Cli parse_cli(int argc, const char* const* argv) {
    Cli cli;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-c") cli.config = argv[i + 1];
    return cli;
}

}  // namespace tarn_wick
