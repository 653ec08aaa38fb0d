/*
 * Validates UTF-8 in one pass: the lead byte gives the sequence length, the continuation bytes
 * build the code point, and its range is checked last. Empty text is valid.
 */
#include "config/utf8.hpp"

#include <cstdint>

namespace tarn_wick {

namespace {
// The length of the sequence that starts with `lead`, or 0 if no sequence starts with it.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 only code points past
    // U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}
}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text[i]));
        // Catches a sequence cut off by the end of the text before the loop below reads its bytes.
        if (length == 0 || i + length > text.size()) return false;
        // Keeps the lead's payload bits: 0x1F for length 2, 0x07 for length 4. For ASCII the mask
        // drops bit 6, which does no harm since any value passes for length 1.
        std::uint32_t code = static_cast<unsigned char>(text[i]) & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if ((byte & 0xC0) != 0x80) return false;
            code = (code << 6) | (byte & 0x3F);
        }
        // Indexed by length. E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

}  // namespace tarn_wick
