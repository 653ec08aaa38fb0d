#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "service/endpoint_workers.hpp"

namespace tarn_wick {

// The main task: start-up, then the supervision of the serial endpoints, whose tasks run on
// `workers`. It does not return while the process is healthy.
asio::awaitable<void> supervisor_main(std::vector<std::string> args, EndpointWorkers& workers);

}  // namespace tarn_wick
