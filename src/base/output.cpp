/*
 * Writes lines straight to a descriptor, past the stream buffers, which only exit_now flushes
 * before ending the process.
 */
#include "base/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

namespace tarn_wick {

namespace {
void write_line(int fd, std::string_view line) {
    std::string text(line);
    text += '\n';
    write_all(fd, text);
}
}  // namespace

void print_line(std::string_view line) {
    write_line(STDOUT_FILENO, line);
}

void print_diagnostic(std::string_view line) {
    write_line(STDERR_FILENO, line);
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        // Interrupted before any byte went out: text is unchanged, so the same write is repeated.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void exit_now(int status) {
    // What the command-line library printed through the streams must not be lost.
    std::cout.flush();
    std::cerr.flush();
    // _exit skips the flush that exit would do, so buffered C output must go out here.
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace tarn_wick
