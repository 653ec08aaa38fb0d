#include "harness/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace tarn_wick::harness {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-wick-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
}

}  // namespace tarn_wick::harness
