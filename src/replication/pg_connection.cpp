#include "replication/pg_connection.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace tarn_wick {

namespace {
using namespace std::chrono_literals;

// How often a wait for the server looks up from the socket, to tell how long it has waited.
constexpr auto wait_tick = 500ms;

void no_notices(void*, const char*) {}

// A text that libpq cannot read stays unreadable, however long we wait.
std::optional<PgFailure> unreadable(const std::string& connection) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
    if (options != nullptr) {
        PQconninfoFree(options);
        return std::nullopt;
    }
    PgFailure failure{true, one_line(error != nullptr ? error : "out of memory"), ""};
    PQfreemem(error);
    return failure;
}

// libpq leaves connect_timeout to the program that polls the login itself: the value in force,
// ours or the user's; 0 or none waits for ever, and less than 2 s is 2 s, as libpq has it.
std::chrono::steady_clock::duration login_limit(PGconn* connection) {
    std::optional<int> seconds;
    PQconninfoOption* options = PQconninfo(connection);
    for (auto* option = options; option != nullptr && option->keyword != nullptr; ++option)
        if (std::string_view(option->keyword) == "connect_timeout" && option->val != nullptr)
            seconds = std::atoi(option->val);
    PQconninfoFree(options);
    if (!seconds || *seconds <= 0) return std::chrono::steady_clock::duration::max();
    return std::chrono::seconds(std::max(*seconds, 2));
}

std::string whole_seconds(std::chrono::steady_clock::duration waited) {
    return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(waited).count());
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

std::string statement_limit_sql(std::chrono::milliseconds limit) {
    return fmt::format(
        "SELECT set_config('statement_timeout', '{}', true) WHERE "
        "current_setting('statement_timeout') = '0'",
        limit.count());
}

std::expected<PgConnection, PgFailure> PgConnection::connect(const std::string& connection,
                                                             PgSessionSettings settings) {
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
    const auto started = Clock::now();
    PgConnection opened(PQconnectStartParams(keys.data(), values.data(), 1), std::move(settings));
    if (!opened.connection_) return std::unexpected(PgFailure{false, "out of memory", ""});
    if (auto logged_in = opened.log_in(started); !logged_in)
        return std::unexpected(std::move(logged_in.error()));
    PGconn* server = opened.connection_.get();
    PQsetErrorVerbosity(server, PQERRORS_DEFAULT);
    PQsetnonblocking(server, 1);
    // libpq would print the server's notices on standard error.
    PQsetNoticeProcessor(server, no_notices, nullptr);
    opened.limit_sql_ = statement_limit_sql(opened.settings_.statement_limit);
    return opened;
}

std::expected<void, PgFailure> PgConnection::log_in(Clock::time_point started) {
    PGconn* server = connection_.get();
    // A refused login's message then carries the server's SQLSTATE, which libpq keeps to itself.
    PQsetErrorVerbosity(server, PQERRORS_VERBOSE);
    const auto limit = login_limit(server);
    const auto deadline =
        limit == Clock::duration::max() ? Clock::time_point::max() : started + limit;
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (PQstatus(server) != CONNECTION_BAD && polling != PGRES_POLLING_OK &&
           polling != PGRES_POLLING_FAILED) {
        const Waited waited =
            wait_for_socket(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT, started, deadline);
        if (waited == Waited::timed_out)
            return std::unexpected(PgFailure{false, "timeout expired", ""});
        if (waited == Waited::gave_up) return std::unexpected(gave_up(started));
        polling = PQconnectPoll(server);
    }
    if (PQstatus(server) == CONNECTION_OK) return {};
    return std::unexpected(
        login_failure(PQerrorMessage(server), PQconnectionNeedsPassword(server) != 0));
}

std::expected<PgResult, PgFailure> PgConnection::run(const std::string& sql,
                                                     const std::vector<const char*>& parameters) {
    if (!connection_) return std::unexpected(PgFailure{false, "the connection was given up", ""});
    const auto started = Clock::now();
    PGconn* server = connection_.get();
    // The limit and the statement go in one round trip, as one implicit transaction that the
    // server commits, durably, before it answers the sync, and rolls back when either fails.
    const bool sent = PQenterPipelineMode(server) != 0 &&
                      PQsendQueryParams(server, limit_sql_.c_str(), 0, nullptr, nullptr, nullptr,
                                        nullptr, 0) != 0 &&
                      PQsendQueryParams(server, sql.c_str(), static_cast<int>(parameters.size()),
                                        nullptr, parameters.data(), nullptr, nullptr, 0) != 0 &&
                      PQpipelineSync(server) != 0;
    auto result = exchange(sent, started);
    // A connection left in the middle of the pipeline is no use for the next statement.
    if (connection_ && PQexitPipelineMode(connection_.get()) == 0) connection_.reset();
    return result;
}

// Sends what was queued and reads every result up to the sync; the first failure among them
// counts, else the last statement's result.
std::expected<PgResult, PgFailure> PgConnection::exchange(bool sent, Clock::time_point started) {
    PGconn* server = connection_.get();
    if (!sent) return std::unexpected(failure_now(nullptr));
    const auto wait = [&](short events) -> std::optional<PgFailure> {
        const Waited waited = wait_for_socket(events, started, Clock::time_point::max());
        if (waited == Waited::gave_up) return gave_up(started);
        if (PQconsumeInput(server) == 0) return failure_now(nullptr);
        return std::nullopt;
    };
    for (int flushed = PQflush(server); flushed != 0; flushed = PQflush(server)) {
        if (flushed < 0) return std::unexpected(failure_now(nullptr));
        if (auto failure = wait(POLLIN | POLLOUT)) return std::unexpected(std::move(*failure));
    }
    std::optional<PgFailure> failure;
    PgResult last(nullptr);
    for (;;) {
        while (PQisBusy(server) != 0)
            if (auto lost = wait(POLLIN)) return std::unexpected(std::move(*lost));
        PgResult result(PQgetResult(server));
        if (!result.result_) {
            // The end of one statement's results; with the connection lost, the end of all.
            if (PQstatus(server) != CONNECTION_OK)
                return std::unexpected(failure ? std::move(*failure) : failure_now(nullptr));
            continue;
        }
        const ExecStatusType status = PQresultStatus(result.result_.get());
        if (status == PGRES_PIPELINE_SYNC) break;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            last = std::move(result);
        else if (status != PGRES_PIPELINE_ABORTED && !failure)
            failure = failure_now(result.result_.get());
    }
    if (failure) return std::unexpected(std::move(*failure));
    return last;
}

PgConnection::Waited PgConnection::wait_for_socket(short events, Clock::time_point started,
                                                   Clock::time_point deadline) const {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return Waited::timed_out;
        const auto tick = std::min<Clock::duration>(wait_tick, deadline - now);
        pollfd socket{PQsocket(connection_.get()), events, 0};
        if (socket.fd < 0) return Waited::ready;  // between two hosts: libpq goes on to the next
        const int ready =
            ::poll(&socket, 1,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(tick).count()));
        // An error of the socket is libpq's to find and tell.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return Waited::ready;
        if (!settings_.wait(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)))
            return Waited::gave_up;
    }
}

PgFailure PgConnection::failure_now(const pg_result* result) const {
    PGconn* server = connection_.get();
    return statement_failure(
        result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr,
        PQstatus(server) == CONNECTION_OK,
        result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(server));
}

PgFailure PgConnection::gave_up(Clock::time_point started) {
    connection_.reset();
    return {false, "gave up waiting for the server after " + whole_seconds(Clock::now() - started),
            ""};
}

}  // namespace tarn_wick
