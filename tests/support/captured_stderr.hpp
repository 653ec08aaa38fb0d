#pragma once
// Standard error sent to a file for as long as this lives, readable while other threads still
// write to it, so that a test can wait for a diagnostic instead of guessing when it comes.

#include <cstdio>
#include <string>

namespace tarn_wick::testing {

class CapturedStderr {
  public:
    // Throws std::runtime_error when standard error cannot be redirected.
    CapturedStderr();
    ~CapturedStderr();
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // Everything written to standard error so far.
    std::string text() const;

  private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace tarn_wick::testing
