#pragma once
// The silences that delimit Modbus RTU frames on a line of a given baud rate, and the time bytes
// take on its wire.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarn_wick::modbus {

// The time `characters` bytes take on the wire, at 11 bits each; 0 at a baud rate of 0 (unknown).
std::chrono::microseconds time_on_wire(std::size_t characters, std::uint32_t baud_rate);

// The end of a transmission: 3.5 character times of 11 bits, and 1.75 ms above 19200 baud, as the
// Modbus serial line protocol fixes it. A baud rate of 0 (unknown) takes the fast-line value.
std::chrono::microseconds inter_frame_silence(std::uint32_t baud_rate);

// The silence after which a frame of known length that is still incomplete is given up. USB serial
// adapters hand over a frame in pieces tens of milliseconds apart, so this is far longer than the
// inter-frame silence: 250 ms, or four inter-frame silences on very slow lines.
std::chrono::microseconds abandon_silence(std::uint32_t baud_rate);

}  // namespace tarn_wick::modbus
