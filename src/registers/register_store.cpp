/*
 * Appends samples through a connection pool that the store owns. Each insert borrows a connection,
 * binds and runs the prepared statement there, and gives the connection back when the lease goes
 * out of scope, on failure too. Failures to get a connection are kept apart from statements that
 * SQLite refuses.
 */
#include "registers/register_store.hpp"

#include <sqlite3.h>

#include "registers/insert_statement.hpp"

namespace tarn_wick {

namespace {
StoreError no_connection(std::string what, const std::string& last_error) {
    if (!last_error.empty()) what += ": " + last_error;
    return {StoreError::Kind::no_connection, std::move(what)};
}

StoreError database_error(std::string message) {
    return {StoreError::Kind::database, std::move(message)};
}
}  // namespace

std::expected<RegisterStore, StoreError> RegisterStore::open(std::string filename,
                                                             PoolSettings settings) {
    auto pool = std::make_unique<ConnectionPool>(std::move(filename), settings);
    if (!pool->wait_until_full()) {
        return std::unexpected(
            no_connection("timed out opening the database connections", pool->last_error()));
    }
    return RegisterStore(std::move(pool));
}

std::expected<void, StoreError> RegisterStore::insert_sample(const RegisterSample& sample) {
    auto connection = pool_->checkout();
    if (!connection) {
        return std::unexpected(
            no_connection("timed out waiting for a database connection", connection.error()));
    }
    auto statement = (*connection)->prepared(insert_statement());
    if (!statement) return std::unexpected(database_error(std::move(statement.error())));
    sqlite3_stmt* insert = *statement;
    // Parameters count from 1, in the column order of insert_statement.
    sqlite3_bind_int(insert, 1, sample.register_number);
    sqlite3_bind_text(insert, 2, sample.date_created.data(),
                      static_cast<int>(sample.date_created.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, sample.value);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    // The message is copied before the reset, while it still belongs to the failed step.
    std::string error = done ? "" : (*connection)->error_message();
    // Done on success and failure alike, so the connection does not return to the pool with a
    // statement still under way.
    sqlite3_reset(insert);
    if (!done) return std::unexpected(database_error(std::move(error)));
    return {};
}

}  // namespace tarn_wick
