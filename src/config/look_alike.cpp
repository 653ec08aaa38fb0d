/*
 * Measures how many typing slips separate two keys and picks the nearest known one within a limit.
 * Both public checks go through slip_distance, which ignores case and skips the table when the
 * lengths differ too much. The limit depends on the known key, not on the written one.
 */
#include "config/look_alike.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace tarn_wick {

namespace {
std::string folded(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::size_t allowed_edits(std::string_view known) {
    return known.size() <= 4 ? 1 : 2;
}

// More than allowed when the lengths alone tell so: a long key costs no long comparison.
std::size_t slip_distance(std::string_view written, std::string_view known) {
    const std::size_t longer = std::max(written.size(), known.size());
    const std::size_t shorter = std::min(written.size(), known.size());
    // The length gap is a lower bound on the edits: `portable` against `port` gives 4, above the
    // limit of 1, so the callers reject it.
    if (longer - shorter > allowed_edits(known)) return longer - shorter;
    return edit_distance(folded(written), folded(known));
}
}  // namespace

// The optimal string alignment distance: Levenshtein's with a swap of two neighbours as one edit.
// Three rows of the table suffice: a swap looks back two.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> before_last(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = last[j - 1] + (a[i - 1] != b[j - 1]);
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, substitution});
            // For `prot` against `port`, at i = 3 and j = 3, the swap costs before_last[1] + 1 =
            // 1, where two substitutions would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before_last[j - 2] + 1);
        }
        // Rotates the buffers: the finished row becomes `last` and the oldest is reused as `row`,
        // which is why the result is read from `last`.
        std::swap(before_last, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

bool looks_like(std::string_view written, std::string_view known) {
    return slip_distance(written, known) <= allowed_edits(known);
}

std::optional<std::string_view> look_alike(std::string_view written,
                                           std::span<const std::string_view> known) {
    std::optional<std::string_view> closest;
    std::size_t closest_distance = 0;
    for (const std::string_view candidate : known) {
        const std::size_t distance = slip_distance(written, candidate);
        if (distance > allowed_edits(candidate)) continue;
        // Strictly less, so a tie keeps the earlier candidate.
        if (!closest || distance < closest_distance) {
            closest = candidate;
            closest_distance = distance;
        }
    }
    return closest;
}

}  // namespace tarn_wick
