#pragma once
// Why a received frame is not the answer to the request.

namespace tarn_wick::modbus {

// The first check that failed.
enum class AnswerFault {
    transaction,  // another transaction identifier: a late, repeated or foreign answer
    protocol,     // a protocol identifier other than 0
    length,       // a length field outside 2 to 254
    unit,         // another unit identifier
    function,     // neither the request's function code nor its exception
    byte_count,   // a byte count other than the one the request's quantity gives
    size,         // more or fewer bytes than the function and its byte count give
    echo,         // a write's echo that differs from the request's own fields
};

}  // namespace tarn_wick::modbus
