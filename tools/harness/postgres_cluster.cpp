/*
 * Makes a throwaway PostgreSQL server under /tmp and runs SQL on it through libpq. The constructor
 * reserves a loopback port, has initdb fill the folder and starts the server with pg_ctl; the
 * destructor stops it and removes the folder. The tools run as the postgres user when the caller
 * is root. A cluster's query opens a connection for each call, while a PostgresSession keeps one,
 * so settings and open transactions last only in a session.
 */
#include "harness/postgres_cluster.hpp"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "harness/child_process.hpp"

namespace tarn_wick::harness {

namespace {
constexpr const char* owner = "postgres";
constexpr const char* runuser = "/usr/sbin/runuser";

bool as_root() {
    return ::geteuid() == 0;
}

struct Finish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
};

// The caller owns the connection and must PQfinish it. A failed attempt still yields an object to
// free, and its message is copied first because PQfinish frees the text.
PGconn* connected(const std::string& key_value) {
    PGconn* connection = PQconnectdb(key_value.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        const std::string message = PQerrorMessage(connection);
        PQfinish(connection);
        throw std::runtime_error(message);
    }
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    return connection;
}

// Gives one string per row, its columns joined by |, so (7, 'a') becomes 7|a. A NULL reads as an
// empty text, and a command without a result set gives no rows.
std::vector<std::string> rows_of(PGconn* connection, const std::string& sql) {
    const std::unique_ptr<PGresult, Clear> result(PQexec(connection, sql.c_str()));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(PQerrorMessage(connection));
    std::vector<std::string> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        std::string values;
        for (int column = 0; column < PQnfields(result.get()); ++column)
            values += (column > 0 ? "|" : "") + std::string(PQgetvalue(result.get(), row, column));
        rows.push_back(std::move(values));
    }
    return rows;
}

std::size_t size_of(const std::string& file) {
    std::error_code absent;
    const auto size = std::filesystem::file_size(file, absent);
    return absent ? 0 : size;
}

// What `file` holds from `offset` on.
std::string text_of(const std::string& file, std::size_t offset) {
    std::ifstream in(file);
    in.seekg(static_cast<std::streamoff>(offset));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Steps back over count + 1 line breaks, because a log normally ends with one: with count 1,
// "a\nb\n" stops at the break after a and gives the line b. A text with fewer breaks comes back
// whole.
std::string last_lines(const std::string& text, int count = 20) {
    std::size_t start = text.size();
    for (int line = 0; line <= count; ++line) {
        start = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
        if (start == std::string::npos) return text;
    }
    return text.substr(start + 1);
}
}  // namespace

// Port 0 lets the system choose, and getsockname reads the choice. The socket stays bound but
// never listens: on Linux a server that also sets SO_REUSEADDR can then bind the same port, while
// the system gives it to no other socket that asks for a free one.
LoopbackPort::LoopbackPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int reuse = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (socket_ >= 0) ::close(socket_);
        throw std::runtime_error("cannot bind a free loopback port");
    }
    number_ = ntohs(address.sin_port);
}

LoopbackPort::~LoopbackPort() {
    ::close(socket_);
}

bool says_address_taken(const std::string& log) {
    return log.find("could not bind") != std::string::npos ||
           log.find("Address already in use") != std::string::npos;
}

std::string PostgresCluster::binaries() {
    const std::filesystem::path root = "/usr/lib/postgresql";
    std::error_code ignored;
    std::string found;
    // A missing root folder leaves nothing to iterate, hence an empty result. Paths are compared
    // as text, so 16/bin wins over 15/bin.
    for (const auto& version : std::filesystem::directory_iterator(root, ignored)) {
        const auto bin = version.path() / "bin";
        if (std::filesystem::exists(bin / "initdb") && std::filesystem::exists(bin / "pg_ctl") &&
            bin.string() > found)
            found = bin.string();
    }
    return found;
}

std::string PostgresCluster::unavailable() {
    if (binaries().empty())
        return "no PostgreSQL server in /usr/lib/postgresql/*/bin (initdb, pg_ctl): install the "
               "postgresql package (scripts/deps) to run the replication tests";
    if (as_root() && (::getpwnam(owner) == nullptr || !std::filesystem::exists(runuser)))
        return "running as root without a postgres user or runuser: the server refuses root";
    return "";
}

PostgresCluster::PostgresCluster(std::vector<std::string> settings)
    : port_(std::in_place), settings_(std::move(settings)) {
    std::string pattern = "/tmp/tarn-wick-pg-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a folder for the cluster");
    folder_ = pattern;
    const std::string password_file = folder_ + "/password";
    // The temporary stream closes at the end of this statement, so the password is on file before
    // initdb reads it.
    std::ofstream(password_file) << password() << "\n";
    if (as_root()) {
        const passwd* user = ::getpwnam(owner);
        if (::chown(folder_.c_str(), user->pw_uid, user->pw_gid) != 0 ||
            ::chown(password_file.c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error("cannot give the cluster's folder to postgres");
    }
    run_as_owner("initdb", {"-D", folder_ + "/data", "-U", "postgres", "-A", "scram-sha-256",
                            "--pwfile=" + password_file, "-E", "UTF8", "--locale=C", "--no-sync",
                            "--no-instructions"});
    start();
}

PostgresCluster::~PostgresCluster() {
    try {
        stop_immediately();
    } catch (const std::exception&) {
        // Already stopped.
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void PostgresCluster::start() {
    constexpr int tries = 4;
    const std::string log_file = folder_ + "/server.log";
    for (int attempt = 1;; ++attempt) {
        // Only text logged from here on is judged; an address error of an earlier attempt would
        // otherwise seem to explain a later, different failure.
        const std::size_t logged_before = size_of(log_file);
        try {
            launch();
            started_ = true;
            return;
        } catch (const std::runtime_error& failure) {
            const std::string logged = text_of(log_file, logged_before);
            // Once started, the server's port is in the tests' settings: only the first start may
            // move.
            if (!started_ && attempt < tries && says_address_taken(logged)) {
                port_.emplace();
                continue;
            }
            throw std::runtime_error(failure.what() + ("server.log ends:\n" + last_lines(logged)));
        }
    }
}

void PostgresCluster::launch() const {
    // No unix socket in a shared folder, no waiting for the disk: the cluster lives for one test.
    std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port()) +
                          " -c unix_socket_directories=" + folder_ + " -c fsync=off";
    // pg_ctl passes the options on as command-line text, so a setting with a blank in it needs its
    // own quotes.
    for (const std::string& setting : settings_) options += " -c " + setting;
    // With -l the server writes to the log instead of the inherited pipes, whose end run_as_owner
    // waits for. pg_ctl gives up after 60 s, before the 90 s at which it would be killed.
    run_as_owner("pg_ctl", {"-D", folder_ + "/data", "-l", folder_ + "/server.log", "-o", options,
                            "-w", "-t", "60", "start"});
}

void PostgresCluster::stop_immediately() {
    // An immediate stop skips the shutdown checkpoint, so a later start recovers from the
    // write-ahead log as after a crash.
    run_as_owner("pg_ctl", {"-D", folder_ + "/data", "-m", "immediate", "-w", "stop"});
}

void PostgresCluster::run_as_owner(const std::string& tool,
                                   const std::vector<std::string>& args) const {
    // From the root folder, which the owner may enter, unlike the test's own.
    std::vector<std::string> command = {"-c", "cd / && exec \"$0\" \"$@\"",
                                        binaries() + "/" + tool};
    // The shell takes the tool as $0 and these as $@, so it does not parse the arguments again.
    command.insert(command.end(), args.begin(), args.end());
    std::string program = "/bin/sh";
    if (as_root()) {
        // program must still be /bin/sh here: the command becomes runuser -u postgres -- /bin/sh
        // -c and the rest.
        command.insert(command.begin(), {"-u", owner, "--", program});
        program = runuser;
    }
    ChildProcess process(program, command);
    if (process.wait_exit(std::chrono::seconds(90)) != 0)
        throw std::runtime_error(tool + " failed: " + process.out() + process.err());
}

int PostgresCluster::server_pid() const {
    // Stays 0 when the file is absent; the first line of postmaster.pid is the server's pid.
    int pid = 0;
    std::ifstream(folder_ + "/data/postmaster.pid") >> pid;
    return pid;
}

std::string PostgresCluster::uri() const {
    return "postgresql://postgres:" + std::string(password()) +
           "@127.0.0.1:" + std::to_string(port()) + "/postgres";
}

std::string PostgresCluster::key_value(const std::string& user) const {
    return "host=127.0.0.1 port=" + std::to_string(port()) + " user=" + user +
           " password=" + password() + " dbname=postgres";
}

std::vector<std::string> PostgresCluster::query(const std::string& sql) const {
    const std::unique_ptr<PGconn, Finish> connection(connected(key_value()));
    return rows_of(connection.get(), sql);
}

void PostgresCluster::add_box_role(const std::string& user) const {
    // Both statements travel in one PQexec and so in one transaction: if the GRANT fails, for want
    // of the table, no role is left. user is not quoted, so the server folds it to lower case.
    query("CREATE ROLE " + user + " LOGIN PASSWORD '" + password() +
          "'; GRANT SELECT, INSERT ON register_data TO " + user);
}

PostgresSession::PostgresSession(const PostgresCluster& cluster)
    : connection_(connected(cluster.key_value())) {}

PostgresSession::~PostgresSession() {
    PQfinish(connection_);
}

std::vector<std::string> PostgresSession::query(const std::string& sql) {
    return rows_of(connection_, sql);
}

// The key spans gateway and local_id, so two gateways may use the same local_id, but a repeated
// pair is refused.
std::string server_table(const std::string& date_type) {
    return "CREATE TABLE register_data (gateway text NOT NULL, local_id bigint NOT NULL, "
           "register integer NOT NULL, date_created " +
           date_type + " NOT NULL, value integer NOT NULL, PRIMARY KEY (gateway, local_id))";
}

}  // namespace tarn_wick::harness
