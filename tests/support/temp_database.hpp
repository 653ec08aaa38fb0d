#pragma once
// Real SQLite files in a temporary folder, and a second connection to look into them.

#include <filesystem>
#include <string>
#include <vector>

namespace tarn_wick::testing {

// A fresh directory, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline constexpr const char* register_data_table =
    "CREATE TABLE register_data (register INTEGER, date_created TEXT, value INTEGER)";

// Runs `sql` on a connection of its own and gives each row as its values joined by "|" (NULL as
// an empty text); throws std::runtime_error with SQLite's message.
std::vector<std::string> query(const std::string& database, const std::string& sql);
inline void exec_sql(const std::string& database, const std::string& sql) {
    query(database, sql);
}

// (register, date_created, value) of every row of register_data, in insertion order.
std::vector<std::string> register_rows(const std::string& database);

}  // namespace tarn_wick::testing
