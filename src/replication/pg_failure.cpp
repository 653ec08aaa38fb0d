#include "replication/pg_failure.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tarn_wick {

namespace {
bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_state_character(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0 || (c >= 'A' && c <= 'Z');
}

// libpq's verbose form of a server's message: "SEVERITY:  SQLSTATE: text", and a line
// "LOCATION:  function, file:line" after it. Gives the position of the last SQLSTATE.
std::optional<std::size_t> last_state_at(std::string_view text) {
    std::optional<std::size_t> found;
    for (std::size_t at = text.find(":  "); at != std::string_view::npos;
         at = text.find(":  ", at + 1)) {
        const std::size_t state = at + 3;
        if (state + 7 <= text.size() && text[state + 5] == ':' && text[state + 6] == ' ' &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(state),
                        text.begin() + static_cast<std::ptrdiff_t>(state + 5), is_state_character))
            found = state;
    }
    return found;
}

std::string without_locations(std::string_view text) {
    std::string kept;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        if (!line.starts_with("LOCATION:  ")) kept.append(line).append("\n");
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return kept;
}
}  // namespace

bool passes(std::string_view sqlstate) {
    constexpr std::array<std::string_view, 3> away = {
        "57P01",  // admin shutdown
        "57P02",  // crash shutdown: the server restarts after another process failed
        "57P03",  // cannot connect now: starting up, shutting down, in recovery
    };
    return sqlstate.size() == 5 &&
           (sqlstate.starts_with("08") || std::ranges::find(away, sqlstate) != away.end() ||
            server_busy(sqlstate));
}

bool server_busy(std::string_view sqlstate) {
    constexpr std::array<std::string_view, 5> busy = {
        "40001",  // serialization failure
        "40P01",  // deadlock detected
        "53300",  // too many connections
        "55P03",  // lock not available (a lock_timeout of the user's)
        "57014",  // query cancelled: the statement's time limit
    };
    return std::ranges::find(busy, sqlstate) != busy.end();
}

PgFailure login_failure(std::string verbose_message, bool needed_password) {
    std::string message = without_locations(verbose_message);
    std::optional<std::string> state;
    while (const auto at = last_state_at(message)) {
        if (!state) state = message.substr(*at, 5);
        message.erase(*at, 7);  // "XXXXX: ", so that the text reads as libpq's usual one
    }
    const bool lasting = state ? !passes(*state) : needed_password;
    return {lasting, one_line(message), state.value_or("")};
}

PgFailure statement_failure(const char* sqlstate, bool connection_up, std::string message) {
    const bool lasting = connection_up && sqlstate != nullptr && !passes(sqlstate);
    return {lasting, one_line(message), sqlstate != nullptr ? sqlstate : ""};
}

std::string one_line(std::string_view text) {
    std::string line;
    for (std::size_t at = 0; at < text.size();) {
        if (!is_space(text[at])) {
            line += text[at++];
            continue;
        }
        const std::size_t end =
            std::min(static_cast<std::size_t>(
                         std::find_if_not(text.begin() + static_cast<std::ptrdiff_t>(at),
                                          text.end(), is_space) -
                         text.begin()),
                     text.size());
        const std::string_view run = text.substr(at, end - at);
        const bool breaks = run.find_first_of("\n\r\t\v\f") != std::string_view::npos;
        if (!line.empty() && end < text.size()) line += breaks ? std::string_view(" ") : run;
        at = end;
    }
    return line;
}

}  // namespace tarn_wick
