#pragma once
// The process's own writers of standard output and standard error, and its one way to end.
// Each line goes out in one write, so that lines of different threads never mix, and nothing is
// held back in a buffer: operator lines keep their order under a pipe or journald.

#include <string_view>

namespace tarn_wick {

// An operator line on standard output, whatever the log level; `line` has no final line feed.
void print_line(std::string_view line);

// A diagnostic line on standard error (a failure's description); `line` has no final line feed.
void print_diagnostic(std::string_view line);

// Writes all of `text` to `fd`, going on after short writes and interruptions; gives up quietly
// when the descriptor refuses it, since there is nowhere left to report that.
void write_all(int fd, std::string_view text);

// Flushes every stream and ends the process with `status` at once, without running destructors
// under threads that may still be live.
[[noreturn]] void exit_now(int status);

}  // namespace tarn_wick
