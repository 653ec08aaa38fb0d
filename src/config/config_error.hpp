#pragma once
// Why a configuration text was refused, and where in the text the problem lies.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarn_wick {

// Lines and columns count from 1; columns count characters (code points), not bytes.
struct TextPoint {
    std::size_t line = 1;
    std::size_t column = 1;
    bool operator==(const TextPoint&) const = default;
};

// The offending stretch of text; `end` is the first point after it.
struct TextRegion {
    TextPoint begin;
    TextPoint end;
    bool operator==(const TextRegion&) const = default;
};

struct ConfigError {
    std::string reason;
    std::optional<TextRegion> region;
    std::vector<std::string> key_path;  // keys (and list indices) down to the offending value
    // Said after the reason: what the reason alone does not tell, such as which key of a table
    // kept it from being any of the records it could be. Empty when there is nothing to add.
    std::string hint = {};
};

}  // namespace tarn_wick
