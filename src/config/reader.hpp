#pragma once
// The configuration reader: TOML text in, the records or the first problem out. Touches no file.

#include <expected>
#include <string_view>

#include "config/config_error.hpp"
#include "config/records.hpp"

namespace tarn_wick {

// A text longer than max_config_bytes, or nested deeper than max_table_depth, is refused.
// `source_name` names the text in toml++'s own messages (usually the file path).
std::expected<ConfigSet, ConfigError> read_config(std::string_view text,
                                                  std::string_view source_name);

}  // namespace tarn_wick
