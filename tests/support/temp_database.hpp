#pragma once
// Real SQLite files in a temporary folder, and a second connection to look into them.

#include <string>
#include <vector>

#include "harness/temp_dir.hpp"

struct sqlite3;

namespace tarn_wick::testing {

using harness::TempDir;

inline constexpr const char* register_data_table =
    "CREATE TABLE register_data (register INTEGER, date_created TEXT, value INTEGER)";

// Runs `sql` on a connection of its own and gives each row as its values joined by "|" (NULL as
// an empty text); throws std::runtime_error with SQLite's message.
std::vector<std::string> query(const std::string& database, const std::string& sql);
inline void exec_sql(const std::string& database, const std::string& sql) {
    query(database, sql);
}

// A database in write-ahead-log mode, as operators are told to set it up, with one connection held
// open for the object's life. In that mode the first connection to read builds the log's index
// and the last to close checkpoints, each under a lock that a writer meets as busy; the held
// connection does the first and defers the last, so that none of the test's short polling
// connections holds up the logger.
class WalDatabase {
  public:
    WalDatabase(std::string path, const std::string& schema);
    ~WalDatabase();
    WalDatabase(const WalDatabase&) = delete;
    WalDatabase& operator=(const WalDatabase&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    sqlite3* held_ = nullptr;
};

// A read transaction held open on a connection of its own, as an operator's sqlite3 session or a
// dashboard holds one while it reads, until the object ends. Meant for the default journal mode.
class HeldRead {
  public:
    explicit HeldRead(const std::string& database);
    ~HeldRead();
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;

    // True once a writer waits for this read to end: it then holds the pending lock, which turns
    // every new reader away as busy.
    bool writer_waiting() const;

  private:
    std::string database_;
    sqlite3* held_ = nullptr;
};

// (register, date_created, value) of every row of register_data, in insertion order.
std::vector<std::string> register_rows(const std::string& database);

}  // namespace tarn_wick::testing
