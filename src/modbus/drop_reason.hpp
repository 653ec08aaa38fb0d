#pragma once
// Why bytes that came in on a serial line were given up.

namespace tarn_wick::modbus {

enum class DropReason {
    Damaged,      // no frame with a right CRC begins there: noise, or a frame damaged on the wire
    Incomplete,   // a piece of a frame, given up after the abandon silence
    NotARequest,  // a whole frame with a right CRC but no request's length: another slave's answer
    Echo,         // the line's own answer heard back, on a line not set to expect it
};

}  // namespace tarn_wick::modbus
