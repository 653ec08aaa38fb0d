#include "check/logger_section.hpp"

#include <fmt/format.h>

#include "registers/database_probe.hpp"
#include "replication/connection_text.hpp"
#include "replication/pg_connection.hpp"
#include "replication/replicator.hpp"
#include "replication/server_table.hpp"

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

// What the server says of this box's rows: a read only, as every reconnect of a run makes.
CheckOutcome replication_check(const ReplicationSettings& replication) {
    const std::string server = masked_connection_text(replication.connection);
    auto connection = PgConnection::connect(replication.connection);
    if (!connection)
        return failed(
            fmt::format("the replication server {} refused the connection: {}", server,
                        without_passwords(connection.error().message, replication.connection)));
    const auto last = server_last_id(*connection, replication.gateway);
    if (!last)
        return failed(fmt::format("the replication server {} has no usable table register_data: {}",
                                  server,
                                  without_passwords(last.error().message, replication.connection)));
    return passed(
        fmt::format("the replication server {} holds register_data, with {} rows of "
                    "\"{}\" so far (the last local_id)",
                    server, *last, replication.gateway));
}

std::string pause_text(std::uint32_t interval) {
    if (interval == 0) return "no pause between passes";
    return fmt::format("a pause of {} s after each pass", interval);
}
}  // namespace

std::vector<std::string> logger_settings(const DBSettings& logger) {
    std::vector<std::string> settings{fmt::format("database {}", database_path(logger.filename)),
                                      register_list(logger.registers), pause_text(logger.interval)};
    if (const auto replication = replication_settings(logger))
        settings.push_back(fmt::format("rows replicated to {} as \"{}\"",
                                       masked_connection_text(replication->connection),
                                       replication->gateway));
    return settings;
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
    std::vector<CheckOutcome> checks;
    const auto table = check_register_table(logger.filename);
    checks.push_back(
        table ? passed(fmt::format("the database {} holds register_data with usable columns",
                                   database_path(logger.filename)))
              : failed(table.error()));
    if (const auto replication = replication_settings(logger))
        checks.push_back(replication_check(*replication));
    return checks;
}

CheckSection logger_section(const DBSettings& logger) {
    return {"Register logger ([db_settings])", logger_settings(logger), logger_warnings(logger),
            logger_checks(logger)};
}

}  // namespace tarn_wick
