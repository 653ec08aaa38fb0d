#pragma once
// A failure of the server database, sorted by what it means for the rows: it passes (the server
// is away, busy or restarting: try again soon) or it lasts until someone mends it (a login or a
// table refused). The server's failures are sorted by their SQLSTATE, never by their text.

#include <optional>
#include <string>
#include <string_view>

namespace tarn_wick {

struct PgFailure {
    // Waiting will not mend it: the server refused the login or the statement (authentication,
    // a table missing or shaped otherwise). Otherwise the server could not be reached, went away,
    // is busy or was too slow.
    bool lasting = false;
    std::string message;   // libpq's or the server's text, on one line
    std::string sqlstate;  // the server's, empty when it said nothing
};

// Whether waiting may mend a failure that the server reported with `sqlstate`: a connection
// exception (class 08), too many connections, the server starting, shutting down or restarting,
// a serialization failure or deadlock, a statement cancelled by its time limit or a lock not had.
bool passes(std::string_view sqlstate);

// Whether a passing failure comes from a server that is there but busy: no slot free, a conflict
// with another transaction, a statement or a lock over its time; each try costs it work. Every
// other passing failure is a server away: not answering, a connection cut, starting up or
// shutting down, or a pool in front of it that cannot reach it.
bool server_busy(std::string_view sqlstate);

// A failed login, from libpq's message built at PQERRORS_VERBOSE. When the server answered, its
// SQLSTATE is in that message and decides; before the server said anything, libpq's own failure
// is sorted by what libpq tells of it: a password that it had none to send lasts, everything
// else (refused, timed out, cut, a name it could not resolve) is a server that cannot be reached.
PgFailure login_failure(std::string verbose_message, bool needed_password);

// A failed statement: its SQLSTATE decides while the connection is up; a connection lost passes.
PgFailure statement_failure(const char* sqlstate, bool connection_up, std::string message);

// `text` on one line: each run of white space that holds a line break or tab made one space.
std::string one_line(std::string_view text);

}  // namespace tarn_wick
