/*
 * Takes the configuration from file text to records and hands them to the cell. Reading and then
 * parsing must both succeed before anything is offered, so a refused file leaves the cell
 * untouched.
 */
#include "config/load_config.hpp"

#include "base/fatal.hpp"
#include "base/logging.hpp"
#include "base/output.hpp"
#include "config/config_file.hpp"
#include "config/reader.hpp"
#include "config/report.hpp"

namespace tarn_wick {

namespace {
[[noreturn]] void refuse_file(const ConfigError& error, const std::string& text) {
    print_line(render_report(error, text));
    logs::config().error("Unable to load data from \n{}", text);
    exit_now(1);
}
}  // namespace

std::vector<UnknownKey> load_config(const Cli& cli, ConfigCell& cell) {
    const auto text = read_config_file(cli.config);
    if (!text) fatal_error("Configfile not found: " + text.error());
    std::vector<UnknownKey> unknown;
    auto config = read_config(*text, cli.config.native(), unknown);
    // refuse_file does not return, so `config` holds a value from here on.
    if (!config) refuse_file(config.error(), *text);
    print_line("Parsed!");
    if (!cli.check)
        for (const UnknownKey& key : unknown) logs::config().warn("{}", unknown_key_warning(key));
    cell.offer(std::move(*config));
    return unknown;
}

}  // namespace tarn_wick
