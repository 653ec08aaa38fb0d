// Feeds the configuration reader arbitrary text, as a configuration file would hold it, and checks
// that it ends with a configuration and its unknown keys, or with a refusal whose report can be
// shown.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/reader.hpp"
#include "config/report.hpp"
#include "config/utf8.hpp"

namespace {
using namespace tarn_wick;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// A region starts on a line of the text (or just after its last line feed) and does not end
// before it starts.
void check_region(const TextRegion& region, std::string_view text) {
    const auto lines = static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1;
    check(region.begin.line >= 1 && region.begin.line <= lines && region.begin.column >= 1);
    check(region.end.line > region.begin.line ||
          (region.end.line == region.begin.line && region.end.column >= region.begin.column));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Loading refuses a file that is not UTF-8 before the reader sees it.
    if (!is_valid_utf8(text)) return 0;
    std::vector<UnknownKey> unknown;
    const auto config = read_config(text, "fuzz.toml", unknown);
    if (config) {
        // Each unknown key is placed in the text and named by its warning, on one line.
        for (const UnknownKey& key : unknown) {
            check(!key.key_path.empty());
            if (key.region) check_region(*key.region, text);
            const std::string warning = unknown_key_warning(key);
            check(warning.starts_with("unknown ") && warning.find('\n') == std::string::npos);
        }
        return 0;
    }
    check(unknown.empty());
    const ConfigError& error = config.error();
    check(!error.reason.empty());
    if (error.region) check_region(*error.region, text);
    // The reason closes the report, but for the hint that may follow it on a line of its own.
    const std::string closing =
        error.hint.empty() ? error.reason : error.reason + "\nhint: " + error.hint;
    check(render_report(error, text).ends_with(closing));
    return 0;
}
