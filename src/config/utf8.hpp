#pragma once

#include <string_view>

namespace tarn_wick {

// True for well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code
// points beyond U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace tarn_wick
