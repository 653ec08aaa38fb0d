#include "config/reader.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <system_error>

#include "base/sized_stack_thread.hpp"
#include "config/config_limits.hpp"
#include "config/decoder.hpp"
#include "config/nesting_depth.hpp"
#include "config/source_region.hpp"

namespace tarn_wick {

namespace {
ConfigError syntax_error(const toml::parse_error& error) {
    return {std::string(error.description()), text_region(error.source()), {}};
}

std::expected<ConfigSet, ConfigError> parse_and_decode(std::string_view text,
                                                       std::string_view source_name,
                                                       std::vector<UnknownKey>& unknown) {
    toml::table root;
    try {
        root = toml::parse(text, source_name);
    } catch (const toml::parse_error& error) {
        return std::unexpected(syntax_error(error));
    }
    if (auto error = nesting_error(root)) return std::unexpected(std::move(*error));
    auto config = decode_config(root);
    if (config) unknown = unknown_keys(root, *config);
    return config;
}

// toml++ recurses once per level of nesting while it finishes and while it frees a document
// (measured: under 300 bytes a level). Each level below the first needs a '.', '[' or '{' of
// the text, so their count bounds the depth even of a document that is refused later.
std::size_t parse_stack_bytes(std::string_view text) {
    constexpr std::size_t base_bytes = 2 << 20;  // the parser's own calls and the decoder
    constexpr std::size_t bytes_per_level = 512;
    const auto levels =
        std::ranges::count_if(text, [](char c) { return c == '.' || c == '[' || c == '{'; });
    return base_bytes + bytes_per_level * static_cast<std::size_t>(levels);
}
}  // namespace

std::expected<ConfigSet, ConfigError> read_config(std::string_view text,
                                                  std::string_view source_name) {
    std::vector<UnknownKey> unknown;
    return read_config(text, source_name, unknown);
}

std::expected<ConfigSet, ConfigError> read_config(std::string_view text,
                                                  std::string_view source_name,
                                                  std::vector<UnknownKey>& unknown) {
    if (text.size() > max_config_bytes) {
        return std::unexpected(
            ConfigError{fmt::format("file larger than {} bytes ({} MiB): not a configuration",
                                    max_config_bytes, max_config_bytes >> 20),
                        std::nullopt,
                        {}});
    }
    std::expected<ConfigSet, ConfigError> result;
    try {
        run_with_stack_size(parse_stack_bytes(text),
                            [&] { result = parse_and_decode(text, source_name, unknown); });
    } catch (const std::system_error& failure) {
        return std::unexpected(ConfigError{
            std::string("cannot start the reader: ") + failure.what(), std::nullopt, {}});
    }
    return result;
}

}  // namespace tarn_wick
