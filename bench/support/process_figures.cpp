/*
 * Takes figures of a running process from the text of its /proc files. Each call reads afresh and
 * keeps nothing, so the cost of a period is the difference between two calls. status_field() needs
 * a text that starts with a newline, which its callers put in front.
 */
#include "support/process_figures.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarn_wick::bench {

std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

namespace {

// The number after `key` in a /proc status text, 0 when absent.
long status_field(const std::string& status, const std::string& key) {
    // The newline keeps "voluntary_ctxt_switches:" from matching inside
    // "nonvoluntary_ctxt_switches:".
    const auto at = status.find("\n" + key);
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + key.size() + 1);
}

}  // namespace

Spent spent_by(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // utime and stime are fields 14 and 15; the command name before them may hold blanks.
    const std::string stat_text = read_file(proc + "/stat");
    // Past the last ')' and a blank the text starts at field 3, so skipping 7 fields leads to
    // field 10, the minor faults, and 3 more to field 14. The process must still be in /proc: an
    // empty text makes substr() throw std::out_of_range.
    std::istringstream stat(stat_text.substr(stat_text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 10; ++i) stat >> field;
    long minor_faults = 0, utime = 0, stime = 0;
    stat >> minor_faults;
    for (int i = 11; i < 14; ++i) stat >> field;
    stat >> utime >> stime;
    // The times are in clock ticks: at 100 a second, 25 ticks are 250000 us.
    Spent spent{.cpu_us = 1e6 * static_cast<double>(utime + stime) /
                          static_cast<double>(::sysconf(_SC_CLK_TCK)),
                .faults = minor_faults};
    // The status file of the process itself counts the switches of its main thread alone, hence
    // the sum over its tasks.
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
        const std::string status = "\n" + read_file(task.path() / "status");
        spent.switches += status_field(status, "voluntary_ctxt_switches:") +
                          status_field(status, "nonvoluntary_ctxt_switches:");
    }
    return spent;
}

Memory memory_of(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Memory memory{.peak_kb = status_field("\n" + read_file(proc + "/status"), "VmHWM:")};
    std::istringstream smaps(read_file(proc + "/smaps"));
    bool library = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.starts_with("Rss:")) {
            if (library) memory.libraries_kb += std::atol(line.c_str() + 4);
        } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                   line.find('-') < line.find(' ')) {
            // A mapping's header has a '-' in its address range before the first blank;
            // "Anonymous:" also starts with a hex digit but has none. The flag holds until the
            // next header.
            library = line.find(".so") != std::string::npos;
        }
    }
    return memory;
}

double load_average() {
    // atof() stops at the first blank, which leaves the first of the file's averages.
    return std::atof(read_file("/proc/loadavg").c_str());
}

}  // namespace tarn_wick::bench
