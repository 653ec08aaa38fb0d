#pragma once
// A Modbus RTU master on the controlling side of a pseudo-terminal made with openpty; the
// gateway opens the other side by its path. As a real line: no hops between master and gateway.

#include <cstdint>
#include <string>
#include <vector>

namespace tarn_wick::bench {

class PtyMaster {
  public:
    // Throws std::runtime_error when no pseudo-terminal can be made.
    PtyMaster();
    ~PtyMaster();
    PtyMaster(const PtyMaster&) = delete;
    PtyMaster& operator=(const PtyMaster&) = delete;

    // The gateway's side.
    const std::string& path() const { return path_; }

    // Sends a 0x03 read of `count` holding registers from address 0 to `unit` and waits for the
    // whole answer, 5 s at most; whether a right one came.
    bool read_registers(int count, std::uint8_t unit = 1) const;

    // The same read, to `unit`, of holding registers or, with `function` 0x04, of input
    // registers; the whole answer as it came, its values or an exception, or what came of it in
    // those 5 s.
    std::vector<std::uint8_t> answer_to_read(int count, std::uint8_t unit = 1,
                                             std::uint8_t function = 0x03) const;

  private:
    int master_ = -1, slave_ = -1;  // the slave side stays open so that the line never hangs up
    std::string path_;
};

}  // namespace tarn_wick::bench
