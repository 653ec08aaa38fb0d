#pragma once
// A fresh directory of the caller's own, removed with everything in it at the end.

#include <filesystem>
#include <string>

namespace tarn_wick::harness {

class TempDir {
  public:
    // Throws std::runtime_error when no directory can be made.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Writes `text` byte for byte to `name` (folders included) and gives the file's path.
    std::string write(const std::string& name, const std::string& text) const;

  private:
    std::filesystem::path path_;
};

}  // namespace tarn_wick::harness
