#pragma once
// The report shown to the user for a refused configuration text.

#include <string>
#include <string_view>

#include "config/config_error.hpp"

namespace tarn_wick {

// With a region: the position, the offending line of `text` and carets under the offending
// stretch, then the reason. Without: the reason and, if known, the key path. No final line feed.
std::string render_report(const ConfigError& error, std::string_view text);

}  // namespace tarn_wick
