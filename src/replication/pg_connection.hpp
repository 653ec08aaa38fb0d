#pragma once
// One libpq connection to the server database, and the results of its statements, each closed or
// freed by its owner. Nothing outlives one transaction on the server, so that the connection may
// go through a pool that hands each transaction to another server connection (pgbouncer's
// transaction pooling): no prepared statement, no SET but SET LOCAL.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "replication/pg_failure.hpp"

struct pg_conn;
struct pg_result;

namespace tarn_wick {

class PgResult {
  public:
    int rows() const;
    bool is_null(int row, int column) const;
    std::string text(int row, int column) const;
    // Rows that the statement inserted, as the server counts them.
    long affected() const;

  private:
    friend class PgConnection;
    struct Clear {
        void operator()(pg_result* result) const;
    };
    explicit PgResult(pg_result* result) : result_(result) {}
    std::unique_ptr<pg_result, Clear> result_;
};

// Told about every half second how long the server has kept us waiting, at the login or in a
// transaction; false gives up on the server.
using ServerWait = std::function<bool(std::chrono::milliseconds waited)>;

struct PgSessionSettings {
    // Each statement's limit on the server (statement_timeout, as SET LOCAL), for a session
    // that has none of its own from the user's options, role or database.
    std::chrono::milliseconds statement_limit{std::chrono::seconds(30)};
    ServerWait wait = [](std::chrono::milliseconds) { return true; };
};

// What sets `limit` as the statement limit of the transaction it is sent in, unless the session
// has a limit of its own; each statement goes beside it.
std::string statement_limit_sql(std::chrono::milliseconds limit);

class PgConnection {
  public:
    // Connects with `connection`, a libpq URI or key=value text, whose settings win over the
    // time limits that we set so that a server cut off is noticed within seconds.
    static std::expected<PgConnection, PgFailure> connect(const std::string& connection,
                                                          PgSessionSettings settings);

    // Runs `sql` with its parameters as untyped text (null: SQL NULL), so that the server gives
    // each the type of the column it meets, in a transaction of its own under the statement limit.
    std::expected<PgResult, PgFailure> run(const std::string& sql,
                                           const std::vector<const char*>& parameters);

  private:
    using Clock = std::chrono::steady_clock;
    struct Finish {
        void operator()(pg_conn* connection) const;
    };
    PgConnection(pg_conn* connection, PgSessionSettings settings)
        : connection_(connection), settings_(std::move(settings)) {}
    enum class Waited { ready, gave_up, timed_out };
    std::expected<void, PgFailure> log_in(Clock::time_point started);
    std::expected<PgResult, PgFailure> exchange(bool sent, Clock::time_point started);
    Waited wait_for_socket(short events, Clock::time_point started,
                           Clock::time_point deadline) const;
    PgFailure failure_now(const pg_result* result) const;
    // Drops the connection, which is in the middle of an exchange.
    PgFailure gave_up(Clock::time_point started);

    std::unique_ptr<pg_conn, Finish> connection_;
    PgSessionSettings settings_;
    std::string limit_sql_;  // sets the statement limit in the transaction
};

}  // namespace tarn_wick
