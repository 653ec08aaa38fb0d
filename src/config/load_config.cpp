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

void load_config(const Cli& cli, ConfigCell& cell) {
    const auto text = read_config_file(cli.config);
    if (!text) fatal_error("Configfile not found: " + text.error());
    auto config = read_config(*text, cli.config.native());
    if (!config) refuse_file(config.error(), *text);
    print_line("Parsed!");
    cell.offer(std::move(*config));
}

}  // namespace tarn_wick
