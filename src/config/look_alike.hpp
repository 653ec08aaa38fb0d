#pragma once
// Which known key a key of the file was most likely meant to be: the hint for a typo.

#include <optional>
#include <span>
#include <string_view>

namespace tarn_wick {

// Edits between two texts: insertions, deletions, substitutions and swaps of neighbours.
std::size_t edit_distance(std::string_view a, std::string_view b);

// `written` is a slip for `known`: a case or an edit or two away (one for a key of four letters
// or fewer, where two edits reach unrelated keys).
bool looks_like(std::string_view written, std::string_view known);

// The known key that `written` looks most like (the first of the closest); none when none does.
std::optional<std::string_view> look_alike(std::string_view written,
                                           std::span<const std::string_view> known);

}  // namespace tarn_wick
