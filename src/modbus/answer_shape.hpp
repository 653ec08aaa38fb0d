#pragma once
// What a device's normal answer must hold, function by function, given the request it answers:
// the codes whose answer length the request tells are checked field by field, every other code
// is taken by the length its MBAP header gives.

#include <cstdint>
#include <optional>
#include <span>

#include "modbus/answer_fault.hpp"

namespace tarn_wick::modbus {

// `request` and `answer` are PDUs with the same function code. Nothing when the answer fits.
std::optional<AnswerFault> check_normal_answer(std::span<const std::uint8_t> request,
                                               std::span<const std::uint8_t> answer);

}  // namespace tarn_wick::modbus
