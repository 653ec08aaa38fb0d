#pragma once
// A PostgreSQL server of the test's own: a fresh cluster in a temporary folder, on a free loopback
// port, run as the postgres user when the test runs as root (the server refuses root), stopped and
// removed at the end.

#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace tarn_wick::harness {

// A free TCP port on 127.0.0.1, held for a server of the test's own while this lives: bound with
// SO_REUSEADDR but never listening, so that the server (which sets SO_REUSEADDR too) may listen
// on it, while no other test's bind to port 0 or outgoing connection is given it, not even while
// the server is stopped between a test's stop and start.
class LoopbackPort {
  public:
    LoopbackPort();
    ~LoopbackPort();
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    int number() const { return number_; }

  private:
    int socket_ = -1;
    int number_ = 0;
};

// Whether a server's log says that it could not listen because its address is taken.
bool says_address_taken(const std::string& log);

class PostgresCluster {
  public:
    // The folder of initdb and pg_ctl, empty when no PostgreSQL server is installed.
    static std::string binaries();
    // Why the tests that need a server are skipped here, empty when they can run.
    static std::string unavailable();

    // Makes the cluster, whose superuser "postgres" logs in over TCP with `password()` only, and
    // starts it with the server `settings` ("max_connections=6", ...) beside ours. Throws
    // std::runtime_error with the tool's output when a step fails.
    explicit PostgresCluster(std::vector<std::string> settings = {});
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // Starts the server and returns once it accepts connections. At the first start, a port that
    // another program took before the server could listen on it is left for a fresh one; a
    // failure's message ends with what the server logged.
    void start();
    // Stops the server at once, as a crash or a power cut would (pg_ctl -m immediate).
    void stop_immediately();

    // The postmaster's process id, from its pid file, while the server runs.
    int server_pid() const;

    static constexpr const char* password() { return "Pg-s3cret-Xq7"; }
    int port() const { return port_->number(); }
    // postgresql://postgres:PASSWORD@127.0.0.1:PORT/postgres
    std::string uri() const;
    // host=127.0.0.1 port=PORT user=USER password=PASSWORD dbname=postgres
    std::string key_value(const std::string& user = "postgres") const;
    // Makes the role `user`, which logs in with `password()` and may read and insert the rows of
    // register_data, as the README asks of a box.
    void add_box_role(const std::string& user) const;

    // Runs `sql` and gives each row as its values joined by "|" (NULL as an empty text); throws
    // std::runtime_error with the server's message.
    std::vector<std::string> query(const std::string& sql) const;

  private:
    void run_as_owner(const std::string& tool, const std::vector<std::string>& args) const;
    void launch() const;

    std::string folder_;
    std::optional<LoopbackPort> port_;
    bool started_ = false;
    std::vector<std::string> settings_;
};

// A connection of the test's own to `cluster`, held open, so that a transaction (a lock) lasts
// until the test lets it go.
class PostgresSession {
  public:
    explicit PostgresSession(const PostgresCluster& cluster);
    ~PostgresSession();
    PostgresSession(const PostgresSession&) = delete;
    PostgresSession& operator=(const PostgresSession&) = delete;

    // As PostgresCluster::query, on this connection.
    std::vector<std::string> query(const std::string& sql);

  private:
    ::pg_conn* connection_;
};

// The server's table as the README shows it, with `date_type` for date_created.
std::string server_table(const std::string& date_type = "text");

}  // namespace tarn_wick::harness
