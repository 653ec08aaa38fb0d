/*
 * Parses the arguments, sets the log level from their flags and then loads the configuration, so
 * the level is in force before loading starts.
 */
#include "startup/supervisor.hpp"

#include "config/load_config.hpp"
#include "startup/cli.hpp"
#include "startup/logging.hpp"

namespace tarn_wick {

namespace {
Cli parse_args(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    // These pointers borrow from `args`, which must stay unchanged until parsing ends.
    for (const auto& arg : args) argv.push_back(arg.c_str());
    return parse_cli(static_cast<int>(argv.size()), argv.data());
}
}  // namespace

asio::awaitable<void> supervisor_main(std::vector<std::string> args, asio::any_io_executor /*workers*/) {
    const Cli cli = parse_args(args);
    init_logging(level_from_flags(cli.verbose, cli.quiet));
    load_config(cli);
    co_return;
}

}  // namespace tarn_wick
