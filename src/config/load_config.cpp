// Placeholder until the reader lands.
#include "config/load_config.hpp"

#include <cstdio>

namespace tarn_wick {

void load_config(const Cli&) { std::puts("Parsed!"); }

}  // namespace tarn_wick
