#pragma once
// A pseudo-terminal in raw mode, both ends held: the relays of the tests use one per line end.

#include <string>

namespace tarn_wick::harness {

struct RawPty {
    int controller = -1;  // the relay's end
    int device = -1;      // held open, so that the line's settings last and reads never see EIO
    std::string path;     // the device's path, for a master, a gateway or a slave to open
};

// Throws std::runtime_error when no pseudo-terminal can be made. The caller closes both ends.
RawPty open_raw_pty();

}  // namespace tarn_wick::harness
