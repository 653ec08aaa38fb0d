#pragma once
// Bytes written as hex text ("01 03 00 00"), the way frames are written in the Modbus documents.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace tarn_wick::testing {

inline std::vector<std::uint8_t> hex(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::uint8_t> bytes;
    for (unsigned value = 0; in >> std::hex >> value;)
        bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

}  // namespace tarn_wick::testing
