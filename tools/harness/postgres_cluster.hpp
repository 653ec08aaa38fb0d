#pragma once
// A PostgreSQL server of the test's own: a fresh cluster in a temporary folder, on a free loopback
// port, run as the postgres user when the test runs as root (the server refuses root), stopped and
// removed at the end.

#include <string>
#include <vector>

namespace tarn_wick::harness {

class PostgresCluster {
  public:
    // The folder of initdb and pg_ctl, empty when no PostgreSQL server is installed.
    static std::string binaries();
    // Why the tests that need a server are skipped here, empty when they can run.
    static std::string unavailable();

    // Makes the cluster, whose superuser "postgres" logs in over TCP with `password()` only, and
    // starts it. Throws std::runtime_error with the tool's output when a step fails.
    PostgresCluster();
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // Starts the server and returns once it accepts connections.
    void start();
    // Stops the server at once, as a crash or a power cut would (pg_ctl -m immediate).
    void stop_immediately();

    static constexpr const char* password() { return "Pg-s3cret-Xq7"; }
    int port() const { return port_; }
    // postgresql://postgres:PASSWORD@127.0.0.1:PORT/postgres
    std::string uri() const;
    // host=127.0.0.1 port=PORT user=postgres password=PASSWORD dbname=postgres
    std::string key_value() const;

    // Runs `sql` and gives each row as its values joined by "|" (NULL as an empty text); throws
    // std::runtime_error with the server's message.
    std::vector<std::string> query(const std::string& sql) const;

  private:
    void run_as_owner(const std::string& tool, const std::vector<std::string>& args) const;

    std::string folder_;
    int port_ = 0;
};

// The server's table as the README shows it, with `date_type` for date_created.
std::string server_table(const std::string& date_type = "text");

}  // namespace tarn_wick::harness
