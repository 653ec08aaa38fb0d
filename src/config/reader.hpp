#pragma once
// The configuration reader: TOML text in, the records or the first problem out. Touches no file.

#include <expected>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "config/records.hpp"
#include "config/unknown_key.hpp"

namespace tarn_wick {

// A text longer than max_config_bytes, or nested deeper than max_table_depth, is refused.
// `source_name` names the text in toml++'s own messages (usually the file path).
std::expected<ConfigSet, ConfigError> read_config(std::string_view text,
                                                  std::string_view source_name);

// The same, and the keys of an accepted text that no record of their table knows, in file order.
std::expected<ConfigSet, ConfigError> read_config(std::string_view text,
                                                  std::string_view source_name,
                                                  std::vector<UnknownKey>& unknown);

}  // namespace tarn_wick
