#pragma once
// Readiness and status for systemd (a unit of Type=notify). Nothing is sent, or even made, when
// the process was not started with NOTIFY_SOCKET.

#include <functional>
#include <string>

namespace tarn_wick {

// Called after every supervision pass: the first call tells systemd the service is ready, and
// every call sends the status that `status` makes. Empty when nobody listens.
std::function<void()> systemd_reporter(std::function<std::string()> status);

}  // namespace tarn_wick
