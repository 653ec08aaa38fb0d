#pragma once
// Where toml++ found something, in the terms of our reports.

#include <toml++/toml.h>

#include <optional>

#include "config/config_error.hpp"

namespace tarn_wick {

// nullopt when toml++ knows no position (line 0).
inline std::optional<TextRegion> text_region(const toml::source_region& source) {
    if (source.begin.line == 0) return std::nullopt;
    return TextRegion{{source.begin.line, source.begin.column},
                      {source.end.line, source.end.column}};
}

}  // namespace tarn_wick
