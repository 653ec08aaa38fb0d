#pragma once
// A pgbouncer of the test's own in front of a PostgresCluster: transaction pooling, as a fleet
// of boxes would use it, on a free loopback port, its files in a temporary folder; run as the
// postgres user when the test runs as root (pgbouncer refuses root). Stopped and removed at the
// end.

#include <memory>
#include <optional>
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

    // Starts on the same port and returns once it listens. At the first start, a port that another
    // program took before pgbouncer could listen on it is left for a fresh one.
    void start();
    // Stops at once (SIGTERM), cutting every client's connection.
    void stop();

    int port() const { return port_->number(); }
    int pid() const { return process_->pid(); }
    // What pgbouncer has logged since its last start: a line for each client's login among them.
    std::string log() const;
    // host=127.0.0.1 port=PORT user=USER password=PASSWORD dbname=postgres
    std::string key_value(const std::string& user) const;

  private:
    void write_settings() const;
    void launch();

    std::string folder_;
    int server_port_ = 0;
    int pool_size_ = 0;
    std::optional<LoopbackPort> port_;
    bool started_ = false;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tarn_wick::harness
