#pragma once
// Reads a whole configuration file as UTF-8 text.

#include <expected>
#include <filesystem>
#include <string>

namespace tarn_wick {

// The file's text, or only its first max_config_bytes + 1 bytes when it is longer; or the system's
// description of why it could not be had.
std::expected<std::string, std::string> read_config_file(const std::filesystem::path& path);

}  // namespace tarn_wick
