/*
 * Turns a refused configuration text into the report for the user: with a region it quotes the
 * offending line over a row of carets, otherwise it gives the reason and key path. Lines and
 * columns count from 1, and one caret stands for one code point, not one byte.
 */
#include "config/report.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarn_wick {

namespace {
// A number past the last line gives an empty view. The result points into `text`, without the
// carriage return of a CRLF ending.
std::string_view line_of(std::string_view text, std::size_t number) {
    for (std::size_t i = 1; i < number; ++i) {
        const auto feed = text.find('\n');
        if (feed == std::string_view::npos) return {};
        text.remove_prefix(feed + 1);
    }
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text;
}

// Counts code points: every byte but the continuation bytes of UTF-8 starts a character.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// One caret per character of the region on its first line, at least one.
std::size_t caret_count(const TextRegion& region, std::string_view line) {
    const std::size_t begin = region.begin.column;
    // The end column is exclusive, so columns 4 to 7 give 3 carets. A region that runs on to later
    // lines is cut after this line's last character: from column 4 of 10 characters, 11 - 4 = 7
    // carets.
    const std::size_t end =
        region.end.line == region.begin.line ? region.end.column : characters(line) + 1;
    return std::max<std::size_t>(1, end > begin ? end - begin : 0);
}

std::string positioned(const ConfigError& error, const TextRegion& region, std::string_view text) {
    const std::string number = std::to_string(region.begin.line);
    const std::string_view line = line_of(text, region.begin.line);
    const std::string gutter(number.size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", number,
                       region.begin.column, gutter, number, line, gutter,
                       std::string(region.begin.column, ' '),
                       std::string(caret_count(region, line), '^'), error.reason);
}

std::string unpositioned(const ConfigError& error) {
    if (error.key_path.empty()) return error.reason;
    return fmt::format("{}\nin `{}`", error.reason, fmt::join(error.key_path, "."));
}
}  // namespace

std::string render_report(const ConfigError& error, std::string_view text) {
    std::string report =
        error.region ? positioned(error, *error.region, text) : unpositioned(error);
    if (!error.hint.empty()) report += "\nhint: " + error.hint;
    return report;
}

}  // namespace tarn_wick
