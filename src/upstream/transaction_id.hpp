#pragma once
// The transaction identifiers of upstream requests.

#include <cstdint>

namespace tarn_wick {

// The identifier for the next request. One sequence for the whole process (every connection,
// line, logger sample and check), begun at a random value and never begun again, so that no two
// requests of its recent history share one: an answer that a device or converter kept or sent
// twice never matches a later request, nor one of the next run.
std::uint16_t next_transaction_id();

}  // namespace tarn_wick
