/*
 * Draws request identifiers from one atomic counter that all threads share.
 */
#include "upstream/transaction_id.hpp"

#include <atomic>
#include <random>

namespace tarn_wick {

std::uint16_t next_transaction_id() {
    static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(std::random_device{}())};
    // Relaxed order still gives concurrent callers distinct values; after 65535 comes 0.
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tarn_wick
