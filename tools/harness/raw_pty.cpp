#include "harness/raw_pty.hpp"

#include <pty.h>
#include <termios.h>

#include <stdexcept>

namespace tarn_wick::harness {

RawPty open_raw_pty() {
    RawPty pty;
    char name[128];
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&pty.controller, &pty.device, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    pty.path = name;
    return pty;
}

}  // namespace tarn_wick::harness
