#pragma once
// The parsed command line: a plain value, read by the configuration loader and the logging set-up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarn_wick {

enum class TimestampChoice { Off, Seconds, Milliseconds, Microseconds, Nanoseconds };

struct Cli {
    std::filesystem::path config = "assets/config.toml";
    std::uint8_t verbose = 0;
    std::uint8_t quiet = 0;
    // Explain the configuration and check what can be checked, then end, instead of running.
    bool check = false;
    // Accepted for compatibility with the usual test-runner options; none has an effect.
    std::optional<TimestampChoice> ts;
    bool _nocapture = false;
    bool _includeignored = false;
    std::optional<std::uint32_t> _testthreads;
};

}  // namespace tarn_wick
