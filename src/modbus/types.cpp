/*
 * Finds the function code of a decoded request by visiting its variant; a request type added to
 * the variant without an overload here does not compile.
 */
#include "modbus/types.hpp"

namespace tarn_wick::modbus {

namespace {
struct FunctionCodeOf {
    std::uint8_t operator()(const ReadHoldingRequest&) const {
        return function::read_holding_registers;
    }
    std::uint8_t operator()(const WriteSingleRequest&) const {
        return function::write_single_register;
    }
    std::uint8_t operator()(const WriteMultipleRequest&) const {
        return function::write_multiple_registers;
    }
    std::uint8_t operator()(const OtherRequest& other) const { return other.function; }
    // This is 0 when the frame was too short to hold a function code.
    std::uint8_t operator()(const InvalidRequest& invalid) const { return invalid.function; }
};
}  // namespace

std::uint8_t function_code(const RequestBody& body) {
    return std::visit(FunctionCodeOf{}, body);
}

}  // namespace tarn_wick::modbus
