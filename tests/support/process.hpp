#pragma once
// Runs the built programs as processes, for tests that meet them as a user would.

#include <string>
#include <vector>

namespace tarn_wick::testing {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs `program` with `args` in `directory` (empty: the current one), standard input closed,
// and waits for it to end. Gives up (killing it) after `timeout_seconds`.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& directory = "", int timeout_seconds = 30);

}  // namespace tarn_wick::testing
