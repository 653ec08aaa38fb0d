/*
 * Computes the CRC a byte at a time through a table built at compile time. RunningCrc carries the
 * state, and crc16 runs it over a whole span for both append_crc and crc_matches.
 */
#include "modbus/crc16.hpp"

#include <array>

namespace tarn_wick::modbus {

namespace {
// Each entry is the byte after eight shift steps: 0x01 goes to 0xA001, then 0xF001, and ends as
// 0xC0C1.
constexpr std::array<std::uint16_t, 256> make_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < table.size(); ++byte) {
        std::uint16_t crc = static_cast<std::uint16_t>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
        }
        table[byte] = crc;
    }
    return table;
}

constexpr auto table = make_table();
}  // namespace

void RunningCrc::add(std::uint8_t byte) {
    crc_ = static_cast<std::uint16_t>((crc_ >> 8) ^ table[(crc_ ^ byte) & 0xFF]);
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    RunningCrc crc;
    for (std::uint8_t byte : bytes) crc.add(byte);
    return crc.value();
}

void append_crc(std::vector<std::uint8_t>& frame) {
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool crc_matches(std::span<const std::uint8_t> frame) {
    // Guards the subtraction below from wrapping. Exactly two bytes pass only as FF FF, the CRC of
    // nothing.
    if (frame.size() < 2) return false;
    const std::uint16_t crc = crc16(frame.first(frame.size() - 2));
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

}  // namespace tarn_wick::modbus
