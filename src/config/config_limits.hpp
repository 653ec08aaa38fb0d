#pragma once
// How large a configuration may be. A real one is a few kilobytes and three tables deep.

#include <cstddef>

namespace tarn_wick {

// Room for every one of the 65536 register addresses in `registers`, twice over.
inline constexpr std::size_t max_config_bytes = std::size_t{1} << 20;

// Tables within tables, as far down as any key may reach; toml++ stops arrays and inline tables
// at the same depth.
inline constexpr std::size_t max_table_depth = 256;

}  // namespace tarn_wick
