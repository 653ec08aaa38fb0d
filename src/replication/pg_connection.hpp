#pragma once
// One libpq connection to the server database, and the results of its statements, each closed or
// freed by its owner.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace tarn_wick {

struct PgFailure {
    // Waiting will not mend it: the server refused the login or the statement (authentication,
    // a table missing or shaped otherwise). Otherwise the server could not be reached or went away.
    bool lasting = false;
    std::string message;  // libpq's or the server's text, on one line
};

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

class PgConnection {
  public:
    // Connects with `connection`, a libpq URI or key=value text, whose settings win over the
    // time limits that we set so that a server cut off is noticed within seconds.
    static std::expected<PgConnection, PgFailure> connect(const std::string& connection);

    // Runs `sql` with its parameters as untyped text (null: SQL NULL), so that the server gives
    // each the type of the column it meets.
    std::expected<PgResult, PgFailure> run(const std::string& sql,
                                           const std::vector<const char*>& parameters);
    // The same for a statement that is run again and again: the server parses and plans it once
    // per connection.
    std::expected<PgResult, PgFailure> run_prepared(const std::string& sql,
                                                    const std::vector<const char*>& parameters);

  private:
    struct Finish {
        void operator()(pg_conn* connection) const;
    };
    explicit PgConnection(pg_conn* connection) : connection_(connection) {}
    std::expected<PgResult, PgFailure> outcome(PgResult result) const;
    std::unique_ptr<pg_conn, Finish> connection_;
    std::map<std::string, std::string, std::less<>> prepared_;  // statement text: its name
};

}  // namespace tarn_wick
