/*
 * Searches the parsed document depth first for a table beyond the nesting limit and reports its
 * position. Each pending entry pairs a node with the number of tables enclosing it, which arrays
 * pass on unchanged.
 */
#include "config/nesting_depth.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "config/config_limits.hpp"
#include "config/source_region.hpp"

namespace tarn_wick {

namespace {
ConfigError too_deep(const toml::node& table) {
    return {fmt::format("tables nested more than {} deep", max_table_depth),
            text_region(table.source()),
            {}};
}
}  // namespace

// Walks with a list of its own rather than recursing, since the document may be that deep.
std::optional<ConfigError> nesting_error(const toml::table& root) {
    std::vector<std::pair<const toml::node*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        // A copy, not a reference, because pop_back destroys the entry.
        const auto [node, tables_above] = pending.back();
        pending.pop_back();
        const std::size_t depth = tables_above + (node->is_table() ? 1 : 0);
        // The root itself counts as 1, hence the extra one: a table directly in the root, or in an
        // array there, has depth 2 but is nested 1 deep.
        if (depth > max_table_depth + 1) return too_deep(*node);
        if (const auto* table = node->as_table()) {
            for (const auto& entry : *table) pending.emplace_back(&entry.second, depth);
        } else if (const auto* array = node->as_array()) {
            for (const auto& element : *array) pending.emplace_back(&element, depth);
        }
    }
    return std::nullopt;
}

}  // namespace tarn_wick
