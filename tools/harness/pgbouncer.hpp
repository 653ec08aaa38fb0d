#pragma once
// A pgbouncer of the test's own in front of a PostgresCluster: transaction pooling, as a fleet
// of boxes would use it, on a free loopback port, its files in a temporary folder; run as the
// postgres user when the test runs as root (pgbouncer refuses root). Stopped and removed at the
// end.

#include <memory>
#include <string>

#include "harness/child_process.hpp"
#include "harness/postgres_cluster.hpp"

namespace tarn_wick::harness {

class Pgbouncer {
  public:
    // Why the tests that need pgbouncer are skipped here, empty when they can run.
    static std::string unavailable();

    // Lets the roles `users`, made on `server` beforehand, through to its database postgres, over
    // at most `pool_size` server connections, and starts.
    Pgbouncer(const PostgresCluster& server, const std::vector<std::string>& users, int pool_size);
    ~Pgbouncer();
    Pgbouncer(const Pgbouncer&) = delete;
    Pgbouncer& operator=(const Pgbouncer&) = delete;

    // Starts on the same port and returns once it listens.
    void start();
    // Stops at once (SIGTERM), cutting every client's connection.
    void stop();

    int port() const { return port_; }
    int pid() const { return process_->pid(); }
    // What pgbouncer has logged since its last start: a line for each client's login among them.
    std::string log() const;
    // host=127.0.0.1 port=PORT user=USER password=PASSWORD dbname=postgres
    std::string key_value(const std::string& user) const;

  private:
    std::string folder_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tarn_wick::harness
