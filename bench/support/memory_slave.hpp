#pragma once
// A tiny Modbus RTU slave that answers every 0x03 read from memory on the gateway's side of a
// line, on a thread of its own: the round trip of the line itself, with nothing behind it.

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarn_wick::bench {

class MemorySlave {
  public:
    // Opens `line` as a gateway would (raw, 115200 baud) and answers each read with
    // `values`[address...]. Throws std::runtime_error when the line cannot be opened.
    MemorySlave(const std::string& line, std::vector<std::uint16_t> values);
    ~MemorySlave();
    MemorySlave(const MemorySlave&) = delete;
    MemorySlave& operator=(const MemorySlave&) = delete;

  private:
    void serve();
    std::vector<std::uint8_t> answer(const std::uint8_t* request) const;

    int line_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<std::uint16_t> values_;
    std::thread thread_;
};

}  // namespace tarn_wick::bench
