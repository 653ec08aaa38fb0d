#pragma once
// Cuts the byte stream of a serial line into Modbus RTU request frames with a right CRC. Pure:
// the caller feeds the bytes as they come and says when the line has been silent.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace tarn_wick::modbus {

enum class Silence {
    InterFrame,  // the end of a transmission: delimits frames whose function has no known length
    Abandon,     // long enough to give up whatever is still incomplete
};

class RtuFramer {
  public:
    // A frame of known length is ready as soon as its last byte is fed.
    void feed(std::span<const std::uint8_t> bytes);
    void on_silence(Silence silence);

    // The oldest frame ready (unit address to CRC), if any.
    std::optional<std::vector<std::uint8_t>> next_frame();

    // True while bytes wait for more bytes or for a silence.
    bool holds_partial() const { return !pending_.empty(); }

  private:
    void cut(std::optional<Silence> silence);

    std::vector<std::uint8_t> pending_;
    std::deque<std::vector<std::uint8_t>> ready_;
};

}  // namespace tarn_wick::modbus
