#include "replication/pg_connection.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace tarn_wick {

namespace {
std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::ranges::replace(text, '\n', ' ');
    return text;
}

// The server answered the login and said no. Only its refusals that say "not now" heal by
// waiting: starting up, shutting down, in recovery, or too many connections.
bool login_refused(std::string_view message) {
    if (message.find("FATAL:") == std::string_view::npos) return false;
    constexpr std::array passing = {"starting up", "shutting down", "recovery", "too many",
                                    "terminating connection"};
    return std::ranges::none_of(
        passing, [&](const char* why) { return message.find(why) != std::string_view::npos; });
}

// Statements that fail for what the server holds: the table missing or other columns (42),
// a value the column refuses (22, 23), no right to it (28, 42501).
bool statement_refused(const char* state) {
    if (state == nullptr) return false;
    const std::string_view code(state);
    return code.starts_with("22") || code.starts_with("23") || code.starts_with("28") ||
           code.starts_with("42");
}

void no_notices(void*, const char*) {}

// A text that libpq cannot read stays unreadable, however long we wait.
std::optional<PgFailure> unreadable(const std::string& connection) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
    if (options != nullptr) {
        PQconninfoFree(options);
        return std::nullopt;
    }
    PgFailure failure{true, one_line(error != nullptr ? error : "out of memory")};
    PQfreemem(error);
    return failure;
}
}  // namespace

void PgResult::Clear::operator()(pg_result* result) const {
    PQclear(result);
}
int PgResult::rows() const {
    return PQntuples(result_.get());
}
bool PgResult::is_null(int row, int column) const {
    return PQgetisnull(result_.get(), row, column) != 0;
}
std::string PgResult::text(int row, int column) const {
    return PQgetvalue(result_.get(), row, column);
}
long PgResult::affected() const {
    return std::strtol(PQcmdTuples(result_.get()), nullptr, 10);
}

void PgConnection::Finish::operator()(pg_conn* connection) const {
    PQfinish(connection);
}

std::expected<PgConnection, PgFailure> PgConnection::connect(const std::string& connection) {
    if (auto refused = unreadable(connection)) return std::unexpected(std::move(*refused));
    // The last "dbname" is expanded into the settings it holds, which override those before it.
    const std::array<const char*, 8> keys = {"connect_timeout",
                                             "keepalives_idle",
                                             "keepalives_interval",
                                             "keepalives_count",
                                             "tcp_user_timeout",
                                             "application_name",
                                             "dbname",
                                             nullptr};
    const std::array<const char*, 8> values = {
        "10", "5", "2", "3", "10000", "tarn-wick", connection.c_str(), nullptr};
    PgConnection opened(PQconnectdbParams(keys.data(), values.data(), 1));
    if (!opened.connection_) return std::unexpected(PgFailure{false, "out of memory"});
    if (PQstatus(opened.connection_.get()) != CONNECTION_OK) {
        std::string message = one_line(PQerrorMessage(opened.connection_.get()));
        return std::unexpected(PgFailure{login_refused(message), std::move(message)});
    }
    // libpq would print the server's notices on standard error.
    PQsetNoticeProcessor(opened.connection_.get(), no_notices, nullptr);
    return opened;
}

std::expected<PgResult, PgFailure> PgConnection::run(const std::string& sql,
                                                     const std::vector<const char*>& parameters) {
    return outcome(
        PgResult(PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(parameters.size()),
                              nullptr, parameters.data(), nullptr, nullptr, 0)));
}

std::expected<PgResult, PgFailure> PgConnection::run_prepared(
    const std::string& sql, const std::vector<const char*>& parameters) {
    auto known = prepared_.find(sql);
    if (known == prepared_.end()) {
        const std::string name = "tarn_wick_" + std::to_string(prepared_.size());
        auto made = outcome(PgResult(PQprepare(connection_.get(), name.c_str(), sql.c_str(),
                                               static_cast<int>(parameters.size()), nullptr)));
        if (!made) return std::unexpected(std::move(made.error()));
        known = prepared_.emplace(sql, name).first;
    }
    return outcome(PgResult(PQexecPrepared(connection_.get(), known->second.c_str(),
                                           static_cast<int>(parameters.size()), parameters.data(),
                                           nullptr, nullptr, 0)));
}

std::expected<PgResult, PgFailure> PgConnection::outcome(PgResult result) const {
    const ExecStatusType status = PQresultStatus(result.result_.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const bool lasting =
        PQstatus(connection_.get()) == CONNECTION_OK &&
        statement_refused(PQresultErrorField(result.result_.get(), PG_DIAG_SQLSTATE));
    return std::unexpected(PgFailure{lasting, one_line(PQerrorMessage(connection_.get()))});
}

}  // namespace tarn_wick
