/*
 * Answers questions about function codes. function_name and only_reads look the code up in one
 * table, while broadcast_write keeps its own list, so a new writing code may need an entry in both
 * places.
 */
#include "modbus/function_names.hpp"

namespace tarn_wick::modbus {

namespace {

struct PublicFunction {
    std::uint8_t code;
    std::string_view name;
    bool only_reads;
};

// The MEI type of Read Device Identification within 0x2B; the other MEI types may do anything.
constexpr std::uint8_t read_device_identification = 0x0E;

// The flag for 0x2B is not consulted by only_reads, which decides that code by its MEI type. 0x17
// counts as a write because it does both.
constexpr PublicFunction public_functions[] = {
    {0x01, "Read Coils", true},
    {0x02, "Read Discrete Inputs", true},
    {0x03, "Read Holding Registers", true},
    {0x04, "Read Input Registers", true},
    {0x05, "Write Single Coil", false},
    {0x06, "Write Single Register", false},
    {0x07, "Read Exception Status", true},
    {0x08, "Diagnostics", false},
    {0x0B, "Get Comm Event Counter", true},
    {0x0C, "Get Comm Event Log", true},
    {0x0F, "Write Multiple Coils", false},
    {0x10, "Write Multiple Registers", false},
    {0x11, "Report Server ID", true},
    {0x14, "Read File Record", true},
    {0x15, "Write File Record", false},
    {0x16, "Mask Write Register", false},
    {0x17, "Read/Write Multiple Registers", false},
    {0x18, "Read FIFO Queue", true},
    {0x2B, "Encapsulated Interface Transport", false},
};

// Null for a code that is not in the table; both callers test for it.
const PublicFunction* public_function(std::uint8_t code) {
    for (const PublicFunction& function : public_functions)
        if (function.code == code) return &function;
    return nullptr;
}

}  // namespace

std::string_view function_name(std::uint8_t function) {
    const auto* known = public_function(function);
    return known != nullptr ? known->name : std::string_view{};
}

// Doubt counts as a write: an empty request, an unlisted code, or 0x2B without its MEI type byte
// gives false, so none of them is taken as fit for a second sending.
bool only_reads(std::span<const std::uint8_t> request) {
    if (request.empty()) return false;
    if (request[0] == 0x2B) return request.size() > 1 && request[1] == read_device_identification;
    const auto* known = public_function(request[0]);
    return known != nullptr && known->only_reads;
}

// 0x17 is not among them although it writes, as it also reads.
bool broadcast_write(std::uint8_t function) {
    switch (function) {
        case 0x05:  // write single coil
        case 0x06:  // write single register
        case 0x0F:  // write multiple coils
        case 0x10:  // write multiple registers
        case 0x15:  // write file record
        case 0x16:  // mask write register
            return true;
        default:
            return false;
    }
}

}  // namespace tarn_wick::modbus
