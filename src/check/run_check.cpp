#include "check/run_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/output.hpp"
#include "check/line_section.hpp"
#include "check/logger_section.hpp"
#include "check/upstream_section.hpp"

namespace tarn_wick {

namespace {
void print_section(const CheckSection& section) {
    print_line(section.title);
    for (const auto& line : section.settings) print_line("  " + line);
    for (const auto& line : section.warnings) print_line("  warning: " + line);
    for (const auto& check : section.checks)
        print_line((check.passed ? "  ok: " : "  problem: ") + check.text);
}

std::size_t problems_in(const std::vector<CheckSection>& sections) {
    std::size_t count = 0;
    for (const auto& section : sections)
        count += static_cast<std::size_t>(
            std::ranges::count(section.checks, false, &CheckOutcome::passed));
    return count;
}

std::size_t warnings_in(const std::vector<CheckSection>& sections) {
    std::size_t count = 0;
    for (const auto& section : sections) count += section.warnings.size();
    return count;
}
}  // namespace

int run_check(const ConfigSet& config) {
    std::vector<CheckSection> sections = server_sections(config.servers, config.client);
    sections.push_back(upstream_section(config.client, config.db_settings));
    sections.push_back(logger_section(config.db_settings));
    for (const auto& section : sections) print_section(section);

    const std::size_t problems = problems_in(sections);
    const std::size_t warnings = warnings_in(sections);
    if (problems > 0) {
        print_line(fmt::format("Result: {} problem(s): a run would fail as each problem line says",
                               problems));
        return 1;
    }
    print_line(warnings > 0
                   ? fmt::format("Result: the gateway would start and serve; {} warning(s) above",
                                 warnings)
                   : std::string("Result: the gateway would start and serve"));
    return 0;
}

}  // namespace tarn_wick
