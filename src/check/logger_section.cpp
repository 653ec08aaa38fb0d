/*
 * Explains the register logger and tests what it depends on: its local database and, when
 * replication is set up, the server that receives the rows. Settings, warnings and the database
 * check are built first; the replication check then adds one more line to the finished section, as
 * a passed check, a problem or a warning. Connecting to the server and asking it for its last id
 * share a single time limit. Connection text is masked before it reaches the output.
 */
#include "check/logger_section.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "registers/database_probe.hpp"
#include "replication/connection_text.hpp"
#include "replication/local_rows.hpp"
#include "replication/pg_connection.hpp"
#include "replication/replicator.hpp"
#include "replication/server_table.hpp"

namespace tarn_wick {

namespace {
// Keeps the number modulo 65536: 65539 is read at address 3, and -1 at address 65535.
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

// How long --check waits for the replication server, its login and its answer together.
constexpr auto server_answer_limit = std::chrono::seconds(5);

// The local backlog: the server's last local_id for this box against the local last id.
std::string backlog_text(const ReplicationSettings& replication, std::int64_t server_last) {
    auto local = LocalRows::open(replication.filename);
    // A failure to open is passed on as a failure to read the last id, so one branch below reports
    // both. What the server holds is still shown then, and the check still passes.
    auto local_last = local ? local->last_id() : std::unexpected(std::move(local.error()));
    if (!local_last)
        return fmt::format(
            "the last local_id it holds for \"{}\" is {}; the local last id "
            "cannot be read: {}",
            replication.gateway, server_last, local_last.error());
    // With 120 on the server and 150 here, 30 rows wait. The difference is held at 0 for a server
    // that is ahead of the local database.
    return fmt::format(
        "the last local_id it holds for \"{}\" is {}, the local last id {}: {} "
        "rows waiting",
        replication.gateway, server_last, *local_last,
        std::max<std::int64_t>(*local_last - server_last, 0));
}

// What the server says of this box's rows: a read only, as every login of a run makes. A server
// that does not answer (away, or slower than 5 s) is a warning: a run keeps the rows and sends
// them once it can.
void check_replication(CheckSection& section, const ReplicationSettings& replication) {
    const std::string server = masked_connection_text(replication.connection);
    const auto started = std::chrono::steady_clock::now();
    // The server itself ends soon after a statement that we gave up on.
    auto connection = PgConnection::connect(
        replication.connection, {2 * server_answer_limit, [started](std::chrono::milliseconds) {
                                     // True while the attempt may go on. The start time is
                                     // captured by value, so the waits for the login and for the
                                     // answer count against the same 5 s instead of getting 5 s
                                     // apiece.
                                     return std::chrono::steady_clock::now() - started <
                                            server_answer_limit;
                                 }});
    // Holds the error of whichever step failed. The connection is left in place, so the branches
    // below can still tell a refused connection from a table that cannot be used.
    const auto last = connection ? server_last_id(*connection, replication.gateway)
                                 : std::unexpected(connection.error());
    if (last) {
        section.checks.push_back(
            passed(fmt::format("the replication server {} holds register_data: {}", server,
                               backlog_text(replication, *last))));
        return;
    }
    // Judged by the clock, not by the error: once 5 s have passed the text speaks of the limit,
    // whatever message came back. Whether the outcome is a warning or a problem still depends on
    // the error's lasting flag.
    const bool timed_out = std::chrono::steady_clock::now() - started >= server_answer_limit;
    const std::string why = timed_out
                                ? fmt::format("no answer within {} s", server_answer_limit.count())
                                : without_passwords(last.error().message, replication.connection);
    // A failure that is not lasting does not count against the result, because a run stores its
    // rows locally until the server is back. A lasting one becomes a failed check.
    if (!last.error().lasting)
        section.warnings.push_back(
            fmt::format("the replication server {} did not answer ({}): a run keeps the rows in "
                        "the local database and sends them once it can",
                        server, why));
    else if (!connection)
        section.checks.push_back(failed(
            fmt::format("the replication server {} refused the connection: {}", server, why)));
    else
        section.checks.push_back(failed(fmt::format(
            "the replication server {} has no usable table register_data: {}", server, why)));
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

// Warns per number, not per address: 65539 draws a warning even when 3 is listed as well, and both
// are read at address 3.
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
    return checks;
}

CheckSection logger_section(const DBSettings& logger) {
    CheckSection section{"Register logger ([db_settings])", logger_settings(logger),
                         logger_warnings(logger), logger_checks(logger)};
    // This step comes last, since it appends to the lists that the initializer above has filled.
    if (const auto replication = replication_settings(logger))
        check_replication(section, *replication);
    return section;
}

}  // namespace tarn_wick
