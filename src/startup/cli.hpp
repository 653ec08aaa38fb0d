#pragma once
// The parsed command line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarn_wick {

enum class TimestampChoice { Off, Seconds, Milliseconds, Microseconds, Nanoseconds };

struct Cli {
    std::filesystem::path config = "assets/config.toml";
    std::uint8_t verbose = 0;
    std::uint8_t quiet = 0;
    // Accepted for compatibility with the usual test-runner options; none has an effect.
    std::optional<TimestampChoice> ts;
    bool _nocapture = false;
    bool _includeignored = false;
    std::optional<std::uint32_t> _testthreads;
};

// Parses the process arguments (argv[0] included). Help and version end the process with
// status 0, every usage error with status 2.
Cli parse_cli(int argc, const char* const* argv);

}  // namespace tarn_wick
