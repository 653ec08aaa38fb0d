#pragma once
// CRC-16 of Modbus serial lines (polynomial 0xA001 reflected, initial value 0xFFFF). On the wire
// the CRC follows the frame low byte first.

#include <cstdint>
#include <span>
#include <vector>

namespace tarn_wick::modbus {

// The CRC of the bytes added so far. Once a whole frame is added, its CRC included, it is 0: so
// one pass over a stream tells every place where a frame that starts at its first byte may end.
class RunningCrc {
  public:
    void add(std::uint8_t byte);
    std::uint16_t value() const { return crc_; }
    bool ends_a_frame() const { return crc_ == 0; }

  private:
    std::uint16_t crc_ = 0xFFFF;
};

std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// Appends the CRC of `frame` to it, low byte first: the frame is then ready for the wire.
void append_crc(std::vector<std::uint8_t>& frame);

// True when the last two bytes of `frame` are the CRC of the bytes before them.
bool crc_matches(std::span<const std::uint8_t> frame);

}  // namespace tarn_wick::modbus
