#pragma once

#include <string_view>

namespace tarn_wick {

// The record written when an upstream exchange failed. The failure's detail stays on the worker
// thread's diagnostic line, so this text deliberately says nothing about the cause.
inline constexpr std::string_view upstream_failure_text = "Request to the upstream device failed";

}  // namespace tarn_wick
