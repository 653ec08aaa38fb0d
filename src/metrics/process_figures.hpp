#pragma once
// The standard process figures of an exporter, from /proc/self: what a hardened unit still
// shows the process of itself (it may see no other process, nor the system's /proc/stat).

#include <cstdint>
#include <expected>
#include <string>

namespace tarn_wick {

struct ProcessFigures {
    double cpu_seconds = 0;  // user and system
    std::uint64_t resident_bytes = 0;
    std::uint64_t open_descriptors = 0;
    double start_time_seconds = 0;  // since the epoch
};

// The error names what could not be read.
std::expected<ProcessFigures, std::string> own_process_figures();

}  // namespace tarn_wick
