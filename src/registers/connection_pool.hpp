#pragma once
// A fixed-size pool of SQLite connections to one database, kept open and fresh by a housekeeping
// thread of its own: it closes connections that are too old or idle too long and opens new ones
// until the pool is full again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registers/sqlite_connection.hpp"

namespace tarn_wick {

struct PoolSettings {
    std::size_t size = 10;
    std::chrono::milliseconds wait =
        std::chrono::seconds(30);  // for the pool to fill, and for each checkout
    std::chrono::milliseconds max_age = std::chrono::minutes(30);
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
    std::chrono::milliseconds housekeeping_period = std::chrono::seconds(30);
    std::chrono::milliseconds retry_delay = std::chrono::seconds(1);  // after a failed open
    // How long a statement waits for a lock held by another connection (an operator's read, a
    // short write of another program) before it fails.
    std::chrono::milliseconds lock_wait = std::chrono::seconds(5);
};

class ConnectionPool {
    struct Pooled;

  public:
    // A connection handed out by the pool; it goes back when the lease ends.
    class Lease {
      public:
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        SqliteConnection& operator*() const;
        SqliteConnection* operator->() const { return &**this; }

      private:
        friend class ConnectionPool;
        Lease(ConnectionPool& pool, std::unique_ptr<Pooled> connection);
        ConnectionPool* pool_;
        std::unique_ptr<Pooled> connection_;
    };

    // Starts the housekeeping thread, which opens the connections in the background.
    ConnectionPool(std::string filename, PoolSettings settings = {});
    // Closes every connection and stops the housekeeping thread. No lease may outlive the pool.
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Waits up to the pool's wait for every connection to be open; false when it ran out.
    bool wait_until_full();

    // A connection that has just answered "SELECT 1", waiting up to the pool's wait for one.
    // The error is the last connection error (empty when there was none).
    std::expected<Lease, std::string> checkout();

    // The text of the last failed open or check, empty when there was none.
    std::string last_error() const;

  private:
    void housekeep();
    void close_expired(std::unique_lock<std::mutex>& lock);
    bool fill(std::unique_lock<std::mutex>& lock);
    void give_back(std::unique_ptr<Pooled> connection);
    void drop_failed(std::unique_ptr<Pooled> connection, std::string error);

    const std::string filename_;
    const PoolSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Pooled>> idle_;  // guarded by mutex_, as are the fields below
    std::size_t open_ = 0;                       // idle and leased
    std::string last_error_;
    bool refill_ = false;  // a connection was dropped: housekeeping should replace it now
    bool stopping_ = false;
    std::thread housekeeper_;
};

}  // namespace tarn_wick
