#include "config/reader.hpp"

#include <toml++/toml.h>

#include "config/decoder.hpp"

namespace tarn_wick {

namespace {
ConfigError syntax_error(const toml::parse_error& error) {
    const toml::source_region& source = error.source();
    return {
        std::string(error.description()),
        TextRegion{{source.begin.line, source.begin.column}, {source.end.line, source.end.column}},
        {}};
}
}  // namespace

std::expected<ConfigSet, ConfigError> read_config(std::string_view text,
                                                  std::string_view source_name) {
    toml::table root;
    try {
        root = toml::parse(text, source_name);
    } catch (const toml::parse_error& error) {
        return std::unexpected(syntax_error(error));
    }
    return decode_config(root);
}

}  // namespace tarn_wick
