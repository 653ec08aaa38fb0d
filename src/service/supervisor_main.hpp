#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <string>
#include <vector>

namespace tarn_wick {

// The main task: start-up, then the supervision of the serial endpoints, whose tasks run on
// `workers`. It does not return while the process is healthy.
asio::awaitable<void> supervisor_main(std::vector<std::string> args, asio::any_io_executor workers);

}  // namespace tarn_wick
