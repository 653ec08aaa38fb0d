#pragma once
// What a process has spent, from /proc: CPU time, context switches, page faults, memory.

#include <sys/types.h>

#include <string>

namespace tarn_wick::bench {

// A whole file, such as one of /proc; empty when it cannot be read.
std::string read_file(const std::string& path);

struct Spent {
    double cpu_us = 0;  // utime + stime
    long switches = 0;  // voluntary + nonvoluntary, of the threads living now
    long faults = 0;    // minor page faults, of every thread that ever ran
};

Spent spent_by(pid_t pid);

// Peak resident set, and how much of what is resident now is pages of shared libraries.
struct Memory {
    long peak_kb = 0, libraries_kb = 0;
};

Memory memory_of(pid_t pid);

// The machine's load average over the last minute.
double load_average();

}  // namespace tarn_wick::bench
