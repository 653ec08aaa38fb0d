#include "check/logger_section.hpp"

#include <fmt/format.h>

#include "registers/database_probe.hpp"

namespace tarn_wick {

namespace {
std::uint16_t address_of(std::int32_t register_number) {
    return static_cast<std::uint16_t>(register_number);  // its low 16 bits, as the logger reads
}

bool in_address_range(std::int32_t register_number) {
    return register_number >= 0 && register_number <= 65535;
}

std::string register_list(const std::vector<std::int32_t>& registers) {
    if (registers.empty()) return "registers: none, so the logger stores nothing";
    std::vector<std::string> each;
    for (const std::int32_t number : registers)
        each.push_back(fmt::format("{} (address {})", number, address_of(number)));
    return fmt::format("registers: {}", fmt::join(each, ", "));
}

std::string pause_text(std::uint32_t interval) {
    if (interval == 0) return "no pause between passes";
    return fmt::format("a pause of {} s after each pass", interval);
}
}  // namespace

std::vector<std::string> logger_settings(const DBSettings& logger) {
    return {fmt::format("database {}", database_path(logger.filename)),
            register_list(logger.registers), pause_text(logger.interval)};
}

std::vector<std::string> logger_warnings(const DBSettings& logger) {
    std::vector<std::string> warnings;
    for (const std::int32_t number : logger.registers)
        if (!in_address_range(number))
            warnings.push_back(fmt::format(
                "register {} is outside 0-65535: it is read at address {} (its low 16 bits) "
                "and stored as {}",
                number, address_of(number), number));
    return warnings;
}

std::vector<CheckOutcome> logger_checks(const DBSettings& logger) {
    const auto table = check_register_table(logger.filename);
    if (!table) return {failed(table.error())};
    return {passed(fmt::format("the database {} holds register_data with usable columns",
                               database_path(logger.filename)))};
}

CheckSection logger_section(const DBSettings& logger) {
    return {"Register logger ([db_settings])", logger_settings(logger), logger_warnings(logger),
            logger_checks(logger)};
}

}  // namespace tarn_wick
