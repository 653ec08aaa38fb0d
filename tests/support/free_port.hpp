#pragma once
// Loopback addresses for peers that are not there.

#include <string>

namespace tarn_wick::testing {

// "127.0.0.1:PORT" for a port that nobody listens on: bound once to pick it, then released.
std::string unreachable_host();

}  // namespace tarn_wick::testing
