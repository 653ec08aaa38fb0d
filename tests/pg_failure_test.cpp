// The server's failures sorted by what they mean for the rows: passing ones are tried again soon,
// lasting ones are an Error until someone mends them. By SQLSTATE, never by the text, which the
// server words in its own language; a login's SQLSTATE is read from libpq's verbose message.
#include "replication/pg_failure.hpp"

#include <gtest/gtest.h>

namespace {

using tarn_wick::login_failure;
using tarn_wick::one_line;
using tarn_wick::passes;
using tarn_wick::server_busy;
using tarn_wick::statement_failure;

TEST(PgFailure, SqlstatesThatWaitingMayMendPassAndTheRestLast) {
    struct Case {
        const char* sqlstate;
        bool passing;
    };
    for (const auto& [sqlstate, passing] : {
             Case{"53300", true},   // too many connections, and slots reserved for superusers
             Case{"57P03", true},   // starting up, shutting down, in recovery
             Case{"57P01", true},   // admin shutdown
             Case{"57P02", true},   // crash shutdown
             Case{"08006", true},   // connection failure
             Case{"08P01", true},   // protocol violation: pgbouncer's query_wait_timeout
             Case{"08000", true},   // connection exception
             Case{"40001", true},   // serialization failure
             Case{"40P01", true},   // deadlock detected
             Case{"57014", true},   // statement cancelled by its time limit
             Case{"55P03", true},   // lock not available
             Case{"28P01", false},  // password authentication failed
             Case{"28000", false},  // no pg_hba.conf entry
             Case{"3D000", false},  // database does not exist
             Case{"42P01", false},  // table does not exist
             Case{"42703", false},  // column does not exist
             Case{"42501", false},  // permission denied
             Case{"23502", false},  // null value in a NOT NULL column
             Case{"22P02", false},  // invalid text for the column's type
             Case{"53100", false},  // disk full: someone must make room
             Case{"XX000", false},  // internal error
             Case{"", false},      Case{"5330", false},
         }) {
        EXPECT_EQ(passes(sqlstate), passing) << sqlstate;
    }
}

// A busy server's tries cost it work, so they are spread out the most; a server away costs
// nothing to try, so it is tried often enough to be seen back within seconds.
TEST(PgFailure, APassingFailureIsABusyServerOnlyWhenTheServerSaysItIsThereButBusy) {
    struct Case {
        const char* sqlstate;
        bool busy;
    };
    for (const auto& [sqlstate, busy] : {
             Case{"53300", true},   // too many connections
             Case{"40001", true},   // serialization failure
             Case{"40P01", true},   // deadlock detected
             Case{"57014", true},   // statement cancelled by its time limit
             Case{"55P03", true},   // lock not available
             Case{"57P01", false},  // admin shutdown
             Case{"57P02", false},  // crash shutdown
             Case{"57P03", false},  // starting up
             Case{"08P01", false},  // pgbouncer: "server login has been failing"
             Case{"08006", false},  // connection failure
             Case{"", false},       // libpq's own: refused, cut, timed out
         }) {
        EXPECT_TRUE(sqlstate[0] == '\0' || passes(sqlstate)) << sqlstate;
        EXPECT_EQ(server_busy(sqlstate), busy) << sqlstate;
    }
}

TEST(PgFailure, ALoginIsSortedByTheServersSqlstateOrElseByWhatLibpqTellsOfIt) {
    const std::string at = "connection to server at \"127.0.0.1\", port 5432 failed: ";
    struct Case {
        std::string verbose_message;
        bool needed_password;
        bool lasting;
        std::string message;
    };
    const std::vector<Case> cases{
        {at + "FATAL:  53300: remaining connection slots are reserved for non-replication "
              "superuser connections\nLOCATION:  InitPostgres, postinit.c:886\n",
         false, false,
         at + "FATAL:  remaining connection slots are reserved for non-replication superuser "
              "connections"},
        {at + "FATAL:  53300: sorry, too many clients already\nLOCATION:  BackendStartup\n", false,
         false, at + "FATAL:  sorry, too many clients already"},
        {at + "FATAL:  57P03: the database system is starting up\n", false, false,
         at + "FATAL:  the database system is starting up"},
        {at + "FATAL:  28P01: password authentication failed for user \"tarn\"\nLOCATION:  "
              "auth_failed, auth.c:334\n",
         false, true, at + "FATAL:  password authentication failed for user \"tarn\""},
        // The server's language does not matter, nor what its text says.
        {at + "FATAL:  3D000: la base de données « plant » n'existe pas\n", false, true,
         at + "FATAL:  la base de données « plant » n'existe pas"},
        {at + "FATAL:  57P03: too many: the system is terminating connection\n", false, false,
         at + "FATAL:  too many: the system is terminating connection"},
        // Two hosts tried in turn: the last answer counts.
        {at + "FATAL:  28P01: password authentication failed\n" + at +
             "FATAL:  53300: sorry, too many clients already\n",
         false, false,
         at + "FATAL:  password authentication failed " + at +
             "FATAL:  sorry, too many clients already"},
        // Before the server said anything: libpq's own failures.
        {at + "Connection refused\n\tIs the server running on that host and accepting TCP/IP "
              "connections?\n",
         false, false,
         at + "Connection refused Is the server running on that host and accepting TCP/IP "
              "connections?"},
        {"could not translate host name \"db.example\" to address: Name or service not known\n",
         false, false,
         "could not translate host name \"db.example\" to address: Name or service not known"},
        {"timeout expired", false, false, "timeout expired"},
        {at + "fe_sendauth: no password supplied\n", true, true,
         at + "fe_sendauth: no password supplied"},
    };
    for (const auto& [verbose_message, needed_password, lasting, message] : cases) {
        SCOPED_TRACE(verbose_message);
        const auto failure = login_failure(verbose_message, needed_password);
        EXPECT_EQ(failure.lasting, lasting);
        EXPECT_EQ(failure.message, message);
    }
    EXPECT_EQ(
        login_failure(at + "FATAL:  57P03: the database system is starting up\n", false).sqlstate,
        "57P03");
    EXPECT_EQ(login_failure(at + "Connection refused\n", false).sqlstate, "");
}

TEST(PgFailure, AStatementLastsOnlyWhileTheConnectionIsUpAndItsSqlstateSaysSo) {
    EXPECT_TRUE(statement_failure("42P01", true, "ERROR:  relation does not exist\n").lasting);
    EXPECT_FALSE(statement_failure("42P01", false, "ERROR:  relation does not exist\n").lasting);
    EXPECT_FALSE(statement_failure("57014", true, "ERROR:  canceling statement\n").lasting);
    EXPECT_FALSE(statement_failure(nullptr, false, "server closed the connection").lasting);
    EXPECT_EQ(
        statement_failure("40P01", true, "ERROR:  deadlock detected\nDETAIL:  Process 1\n").message,
        "ERROR:  deadlock detected DETAIL:  Process 1");
}

TEST(PgFailure, OneLineKeepsSpacesInsideALineAndMakesBreaksAndTabsOneSpace) {
    EXPECT_EQ(one_line("FATAL:  no\r\n\tmore \n"), "FATAL:  no more");
    EXPECT_EQ(one_line("\n a  b\t\tc"), "a  b c");
    EXPECT_EQ(one_line(""), "");
}

}  // namespace
