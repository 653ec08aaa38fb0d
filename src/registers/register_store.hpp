#pragma once
// The database of samples: rows appended to the table register_data of an SQLite file.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "registers/connection_pool.hpp"

namespace tarn_wick {

struct RegisterSample {
    std::int32_t register_number = 0;  // as configured, negative numbers included
    std::string date_created;          // as format_sample_time renders it
    std::int32_t value = 0;            // the 16-bit word read, 0 to 65535
};

struct StoreError {
    enum class Kind {
        no_connection,  // none could be opened or checked within the wait
        database,       // SQLite refused the statement
    };
    Kind kind;
    std::string message;
};

class RegisterStore {
  public:
    // Returns once the whole pool is open, or fails with the last connection error when the
    // pool's wait has passed without that. The table is not looked at.
    static std::expected<RegisterStore, StoreError> open(std::string filename,
                                                         PoolSettings settings = {});

    // Appends one row, committed on its own. A lock held by another connection is waited for up
    // to the pool's lock wait; held longer, the insert fails with "database is locked".
    std::expected<void, StoreError> insert_sample(const RegisterSample& sample);

  private:
    explicit RegisterStore(std::unique_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}
    std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace tarn_wick
