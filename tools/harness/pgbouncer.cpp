#include "harness/pgbouncer.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarn_wick::harness {

namespace {
constexpr const char* program = "/usr/sbin/pgbouncer";
constexpr const char* owner = "postgres";
}  // namespace

std::string Pgbouncer::unavailable() {
    if (!std::filesystem::exists(program))
        return "no /usr/sbin/pgbouncer: install the pgbouncer package (scripts/deps) to run the "
               "tests through a pool";
    if (::geteuid() == 0 && ::getpwnam(owner) == nullptr)
        return "running as root without a postgres user: pgbouncer refuses root";
    return "";
}

Pgbouncer::Pgbouncer(const PostgresCluster& server, const std::vector<std::string>& users,
                     int pool_size)
    : server_port_(server.port()), pool_size_(pool_size), port_(std::in_place) {
    std::string pattern = "/tmp/tarn-wick-pgbouncer-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a folder for pgbouncer");
    folder_ = pattern;
    {
        // Each role's SCRAM secret as the server keeps it, as pgbouncer's documentation advises:
        // a login then costs the pool no key derivation, which a plain password would for each.
        std::ofstream list(folder_ + "/users.txt");
        for (const std::string& user : users)
            list << '"' << user << "\" \""
                 << server.query("SELECT rolpassword FROM pg_authid WHERE rolname = '" + user + "'")
                        .at(0)
                 << "\"\n";
    }
    write_settings();
    if (::geteuid() == 0) {
        const passwd* user = ::getpwnam(owner);
        for (const char* file : {"", "/users.txt", "/pgbouncer.ini"})
            if (::chown((folder_ + file).c_str(), user->pw_uid, user->pw_gid) != 0)
                throw std::runtime_error("cannot give pgbouncer's folder to postgres");
    }
    start();
}

Pgbouncer::~Pgbouncer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void Pgbouncer::write_settings() const {
    // The server's own retry after a failed login is 15 s: a second lets the tests see the
    // server's return at once, as the README advises for a fleet.
    std::ofstream(folder_ + "/pgbouncer.ini")
        << "[databases]\npostgres = host=127.0.0.1 port=" << server_port_
        << " dbname=postgres\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port()
        << "\nunix_socket_dir =\nauth_type = scram-sha-256\nauth_file = " << folder_
        << "/users.txt\npool_mode = transaction\ndefault_pool_size = " << pool_size_
        << "\nmax_client_conn = 1000\nserver_login_retry = 1\n";
}

void Pgbouncer::start() {
    constexpr int tries = 4;
    for (int attempt = 1;; ++attempt) {
        try {
            launch();
            started_ = true;
            return;
        } catch (const std::runtime_error&) {
            // Once started, the port is in the tests' settings: only the first start may move.
            if (started_ || attempt == tries || !says_address_taken(process_->err())) throw;
            port_.emplace();
            write_settings();
        }
    }
}

void Pgbouncer::launch() {
    std::vector<std::string> args = {folder_ + "/pgbouncer.ini"};
    if (::geteuid() == 0) args.insert(args.begin(), {"-u", owner});
    process_ = std::make_unique<ChildProcess>(program, args);
    if (!process_->wait_for(
            [](auto&, const std::string& err) {
                return err.find("process up") != std::string::npos;
            },
            std::chrono::seconds(30)))
        throw std::runtime_error("pgbouncer did not start: " + process_->err());
}

void Pgbouncer::stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait_exit(std::chrono::seconds(10));
    process_.reset();
}

std::string Pgbouncer::log() const {
    return process_ ? process_->err() : "";
}

std::string Pgbouncer::key_value(const std::string& user) const {
    return "host=127.0.0.1 port=" + std::to_string(port()) + " user=" + user +
           " password=" + PostgresCluster::password() + " dbname=postgres";
}

}  // namespace tarn_wick::harness
