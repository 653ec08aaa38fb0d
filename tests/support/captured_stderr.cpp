/*
 * Points the standard error descriptor at a temporary file and puts the old one back at the end.
 * Because the descriptor itself is redirected, direct writes are caught as well as stdio.
 */
#include "support/captured_stderr.hpp"

#include <unistd.h>

#include <stdexcept>

namespace tarn_wick::testing {

CapturedStderr::CapturedStderr() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(STDERR_FILENO);
    if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
        // The destructor does not run after a throwing constructor, so partial results are
        // released here.
        if (saved_ >= 0) ::close(saved_);
        if (file_ != nullptr) std::fclose(file_);
        throw std::runtime_error("cannot redirect standard error");
    }
}

CapturedStderr::~CapturedStderr() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
}

std::string CapturedStderr::text() const {
    std::fflush(stderr);
    // pread leaves the offset that the writers share untouched.
    std::string text;
    char buffer[4096];
    // The text's size is the next offset: 5000 bytes come as 4096, then 904.
    for (ssize_t got; (got = ::pread(::fileno(file_), buffer, sizeof buffer,
                                     static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

}  // namespace tarn_wick::testing
