/*
 * Keeps a fixed number of SQLite connections open and lends them out. One housekeeper thread does
 * all the opening and closes expired connections, while checkout takes an idle connection, checks
 * it and wraps it in a lease that gives it back when destroyed. The mutex guards the idle list,
 * the open count, the last error and the flags, and is released around slow database work. Leases
 * point to the pool, so they must end before it does.
 */
#include "registers/connection_pool.hpp"

#include <algorithm>

#include "base/logging.hpp"

namespace tarn_wick {

using Clock = std::chrono::steady_clock;

struct ConnectionPool::Pooled {
    SqliteConnection connection;
    Clock::time_point opened = Clock::now();
    Clock::time_point idle_since = Clock::now();
};

ConnectionPool::Lease::Lease(ConnectionPool& pool, std::unique_ptr<Pooled> connection)
    : pool_(&pool), connection_(std::move(connection)) {}

ConnectionPool::Lease::~Lease() {
    // The pointer is empty once the connection has been moved out, and then nothing is given back.
    if (connection_) pool_->give_back(std::move(connection_));
}

SqliteConnection& ConnectionPool::Lease::operator*() const {
    return connection_->connection;
}

// The thread runs as soon as it is constructed, so the members it uses must be initialised before
// it.
ConnectionPool::ConnectionPool(std::string filename, PoolSettings settings)
    : filename_(std::move(filename)), settings_(settings), housekeeper_([this] { housekeep(); }) {}

ConnectionPool::~ConnectionPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that the housekeeper cannot miss it between testing its
        // condition and going to sleep.
        stopping_ = true;
    }
    changed_.notify_all();
    housekeeper_.join();
}

bool ConnectionPool::wait_until_full() {
    std::unique_lock lock(mutex_);
    // The open count includes connections on loan, so full does not mean that one is idle.
    return changed_.wait_for(lock, settings_.wait, [this] { return open_ == settings_.size; });
}

std::expected<ConnectionPool::Lease, std::string> ConnectionPool::checkout() {
    const auto deadline = Clock::now() + settings_.wait;
    std::unique_lock lock(mutex_);
    // One deadline covers all tries. Once it has passed, a connection that is idle is still tried,
    // but there is no more waiting.
    while (changed_.wait_until(lock, deadline, [this] { return !idle_.empty(); })) {
        // The connection returned last is taken first, so surplus ones stay unused and reach their
        // idle timeout.
        std::unique_ptr<Pooled> connection = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        auto checked = connection->connection.check();
        if (checked) return Lease(*this, std::move(connection));
        logs::registers().error("Database connection failed its check: {}", checked.error());
        drop_failed(std::move(connection), std::move(checked.error()));
        lock.lock();
    }
    return std::unexpected(last_error_);
}

std::string ConnectionPool::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

void ConnectionPool::give_back(std::unique_ptr<Pooled> connection) {
    connection->idle_since = Clock::now();
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }
    // Borrowers, wait_until_full and the housekeeper share this condition variable, so waking just
    // one thread could wake the wrong one.
    changed_.notify_all();
}

void ConnectionPool::drop_failed(std::unique_ptr<Pooled> connection, std::string error) {
    // Closed before the count goes down, so that its replacement is not opened while it still
    // exists.
    connection.reset();
    {
        std::lock_guard lock(mutex_);
        --open_;
        last_error_ = std::move(error);
        refill_ = true;
    }
    changed_.notify_all();
}

void ConnectionPool::housekeep() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        close_expired(lock);
        const bool full = fill(lock);
        // Nothing is lost here: a drop made while fill had released the mutex already shows in the
        // open count, which fill tests again, and after a failed open the retry delay leads to
        // another attempt.
        refill_ = false;
        changed_.wait_for(lock, full ? settings_.housekeeping_period : settings_.retry_delay,
                          [this] { return stopping_ || refill_; });
    }
    idle_.clear();
}

// Needs the mutex held and returns with it held, but releases it while connections close, so the
// pool may have changed by then. Connections on loan are not looked at until they are back.
void ConnectionPool::close_expired(std::unique_lock<std::mutex>& lock) {
    const auto now = Clock::now();
    auto expired = [&](const std::unique_ptr<Pooled>& pooled) {
        return now - pooled->opened >= settings_.max_age ||
               now - pooled->idle_since >= settings_.idle_timeout;
    };
    // Keeps the order of the remaining connections, on which checkout's choice of the latest one
    // depends.
    auto kept_end = std::stable_partition(idle_.begin(), idle_.end(),
                                          [&](auto& pooled) { return !expired(pooled); });
    std::vector<std::unique_ptr<Pooled>> closing(std::make_move_iterator(kept_end),
                                                 std::make_move_iterator(idle_.end()));
    idle_.erase(kept_end, idle_.end());
    open_ -= closing.size();
    lock.unlock();
    closing.clear();
    lock.lock();
}

// Opens connections until the pool is full; false when an open failed, so that the next attempt
// waits for the retry delay instead of the housekeeping period.
bool ConnectionPool::fill(std::unique_lock<std::mutex>& lock) {
    while (open_ < settings_.size && !stopping_) {
        lock.unlock();
        auto opened = SqliteConnection::open(filename_, settings_.lock_wait);
        if (!opened)
            logs::registers().error("Failed to open a database connection: {}", opened.error());
        lock.lock();
        if (!opened) {
            // The repeated record does not say which file; say it once for each new reason.
            if (opened.error() != last_error_)
                logs::registers().error("The database {} cannot be opened: {}", filename_,
                                        opened.error());
            last_error_ = std::move(opened.error());
            return false;
        }
        // The mutex is held again here, and the loop then tests the size and the stop flag afresh,
        // as both may have changed during the open.
        idle_.push_back(std::make_unique<Pooled>(std::move(*opened)));
        ++open_;
        changed_.notify_all();
    }
    return true;
}

}  // namespace tarn_wick
