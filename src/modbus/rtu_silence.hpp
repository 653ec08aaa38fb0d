#pragma once
// The silences that delimit Modbus RTU frames on a line of a given baud rate.

#include <chrono>
#include <cstdint>

namespace tarn_wick::modbus {

// The end of a transmission: 3.5 character times of 11 bits, and 1.75 ms above 19200 baud, as the
// Modbus serial line protocol fixes it. A baud rate of 0 (unknown) takes the fast-line value.
std::chrono::microseconds inter_frame_silence(std::uint32_t baud_rate);

// The silence after which a frame of known length that is still incomplete is given up. USB serial
// adapters hand over a frame in pieces tens of milliseconds apart, so this is far longer than the
// inter-frame silence: 250 ms, or four inter-frame silences on very slow lines.
std::chrono::microseconds abandon_silence(std::uint32_t baud_rate);

}  // namespace tarn_wick::modbus
