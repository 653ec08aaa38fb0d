// A fleet of gateways replicating into one server through pgbouncer, as a site would run it:
// N gateways, each logging 10 registers at interval = 1 from a simulated device of its own into
// a SQLite file of its own, all replicating through one pgbouncer (transaction pooling, pool size
// 20) into one PostgreSQL server with its default settings (fsync on).
//
// Each run: a steady window, with the rows per second and per commit on the server, the server's
// CPU (the postmaster and every backend) per 1,000 rows/s, pgbouncer's CPU, and each gateway's
// peak RSS and CPU; then the faults: the server stopped for 10 s (pgbouncer's CPU meanwhile, and
// the catch-up time after its return: until the server holds every row that each box had stored
// when the server was back),
// a quarter of the gateways killed and started again, pgbouncer restarted; at the end every
// gateway is drained (started again without registers until the server holds all its rows) and
// every server row is compared with its local file: missing, extra or differing rows. Last, the
// floor: with the gateways stopped, pgbench through the same pool commits one integer a second
// for each box, alone and beside the statement limit, and the server's CPU per commit.
//
//   build/replication_fleet_bench [gateways, default 200] [runs, default 3]
//                                 [steady seconds, default 30] [gateway binary, default the
//                                 build's]
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.hpp"
#include "harness/pgbouncer.hpp"
#include "harness/postgres_cluster.hpp"
#include "harness/temp_dir.hpp"
#include "replication/pg_connection.hpp"
#include "support/process_figures.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarn_wick::harness::ChildProcess;
using tarn_wick::harness::Pgbouncer;
using tarn_wick::harness::PostgresCluster;
using tarn_wick::harness::TempDir;

constexpr int pool_size = 20;
constexpr const char* box_role = "box";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The rows of a local file as "id|register|date_created|value", in id order; or its last id.
std::vector<std::string> local_rows(const std::string& database, const char* sql) {
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + database);
    sqlite3_busy_timeout(connection, 5000);
    sqlite3_stmt* statement = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const auto* text = sqlite3_column_text(statement, column);
                row += (column > 0 ? "|" : "") +
                       std::string(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return rows;
}

long local_last_id(const std::string& database) {
    const auto rows = local_rows(database, "SELECT coalesce(max(rowid), 0) FROM register_data");
    return rows.empty() ? 0 : std::stol(rows.front());
}

std::vector<std::string> stat_fields(const std::filesystem::path& stat_path) {
    const std::string text = tarn_wick::bench::read_file(stat_path);
    std::vector<std::string> values;
    if (text.empty()) return values;
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    for (std::string value; rest >> value;) values.push_back(value);
    return values;  // values[0] is field 3 (state)
}

double ticks_to_seconds(double ticks) {
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What a process's title says it does: "postgres: walwriter", "postgres: box postgres
// 127.0.0.1(40312) idle", ...; the client backends by their role.
std::string process_kind(const std::filesystem::path& proc) {
    const std::string title = tarn_wick::bench::read_file(proc / "cmdline");
    for (const char* kind :
         {"checkpointer", "background writer", "walwriter", "autovacuum launcher",
          "autovacuum worker", "logical replication", "logger", "stats"})
        if (title.find(kind) != std::string::npos) return kind;
    const auto role = title.find("postgres: ");
    if (role == std::string::npos) return "other";
    const std::string name = title.substr(role + 10, title.find(' ', role + 10) - role - 10);
    return name + " backends";
}

// The CPU seconds of a process (utime, stime) and of each of its children by pid, with what
// each child is; `ended` is what its ended children spent (cutime, cstime).
struct TreeCpu {
    double own = 0, ended = 0;
    std::map<int, std::pair<std::string, double>> children;

    static TreeCpu of(int pid) {
        TreeCpu tree;
        const auto own = stat_fields(fmt::format("/proc/{}/stat", pid));
        if (own.size() < 15) return tree;
        // utime, stime, cutime, cstime: fields 14 to 17.
        tree.own = ticks_to_seconds(std::stod(own[11]) + std::stod(own[12]));
        tree.ended = ticks_to_seconds(std::stod(own[13]) + std::stod(own[14]));
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            const auto child = stat_fields(entry.path() / "stat");
            if (child.size() >= 13 && std::stoi(child[1]) == pid)
                tree.children[std::stoi(name)] = {
                    process_kind(entry.path()),
                    ticks_to_seconds(std::stod(child[11]) + std::stod(child[12]))};
        }
        return tree;
    }

    double total() const {
        double sum = own + ended;
        for (const auto& [pid, child] : children) sum += child.second;
        return sum;
    }

    // What was spent since `before`, by kind of process; a child that ended meanwhile counts
    // under "ended" with what it spent since `before`.
    std::map<std::string, double> spent_since(const TreeCpu& before) const {
        std::map<std::string, double> by_kind{{"postmaster", own - before.own},
                                              {"ended", ended - before.ended}};
        for (const auto& [pid, child] : children) {
            const auto earlier = before.children.find(pid);
            by_kind[child.first] +=
                child.second - (earlier != before.children.end() ? earlier->second.second : 0);
        }
        for (const auto& [pid, child] : before.children)
            if (!children.contains(pid)) by_kind["ended"] -= child.second;
        return by_kind;
    }
};

double tree_cpu_seconds(int pid) {
    return TreeCpu::of(pid).total();
}

struct Gateway {
    std::string name;
    std::string database;
    std::string config;        // logging and replicating
    std::string drain_config;  // replicating only
    // The simulated device runs as a process of its own: libmodbus waits on a socket with
    // select(), which takes no descriptor above 1023, and a fleet's devices in this process
    // would hold more.
    std::unique_ptr<ChildProcess> device;
    std::string device_host;
    std::unique_ptr<ChildProcess> process;
};

std::string config_text(const Gateway& gateway, const std::string& connection,
                        const std::string& registers) {
    return fmt::format(
        "servers = []\n[client]\nclient_type = \"ModbusTCP\"\nhost = \"{}\"\nport = 502\n"
        "unit_id = 1\nconnection = \"per-line\"\n[db_settings]\ndb_type = \"sqlite\"\n"
        "filename = \"{}\"\nregisters = {}\ninterval = 1\nreplicate_to = \"{}\"\n"
        "replicate_as = \"{}\"\n",
        gateway.device_host, gateway.database, registers, connection, gateway.name);
}

class Fleet {
  public:
    Fleet(int size, std::string binary)
        : binary_(std::move(binary)),
          server_({"fsync=on"}),
          pool_(with_box_role(server_), {box_role}, pool_size) {
        for (int box = 0; box < size; ++box) gateways_.push_back(make_gateway(box));
        for (auto& gateway : gateways_) start(gateway, gateway.config);
    }

    void run(int steady_seconds) {
        wait_until_every_box_replicates();
        steady_window(steady_seconds);
        server_stop_and_catch_up();
        kill_and_restart_a_quarter();
        restart_pgbouncer();
        std::this_thread::sleep_for(10s);
        drain_and_compare();
        floor_windows(steady_seconds);
    }

  private:
    // The server's table and the boxes' role, which the pool reads the role's secret of.
    static const PostgresCluster& with_box_role(const PostgresCluster& server) {
        server.query(tarn_wick::harness::server_table());
        server.add_box_role(box_role);
        return server;
    }

    Gateway make_gateway(int box) {
        Gateway gateway;
        gateway.name = fmt::format("gw-{:03}", box);
        gateway.database = dir_.file(gateway.name + ".db");
        ChildProcess sqlite("sqlite3", {gateway.database,
                                        "PRAGMA journal_mode=WAL; CREATE TABLE register_data (id "
                                        "INTEGER PRIMARY KEY, register INTEGER NOT NULL, "
                                        "date_created TEXT NOT NULL, value INTEGER NOT NULL);"});
        if (sqlite.wait_exit(60s) != 0) throw std::runtime_error("sqlite3: " + sqlite.err());
        gateway.device = std::make_unique<ChildProcess>(TARN_WICK_SIM_DEVICE,
                                                        std::vector<std::string>{"--port", "0"});
        const std::string listening = "listening on ";
        if (!gateway.device->wait_for_out(listening, 30s))
            throw std::runtime_error("the simulated device did not start: " +
                                     gateway.device->err());
        const std::string out = gateway.device->out();
        const auto at = out.find(listening) + listening.size();
        gateway.device_host = out.substr(at, out.find('\n', at) - at);
        const std::string connection = pool_.key_value(box_role);
        gateway.config = dir_.write(gateway.name + ".toml",
                                    config_text(gateway, connection, "[0,1,2,3,4,5,6,7,8,9]"));
        gateway.drain_config =
            dir_.write(gateway.name + "-drain.toml", config_text(gateway, connection, "[]"));
        return gateway;
    }

    void start(Gateway& gateway, const std::string& config) {
        gateway.process =
            std::make_unique<ChildProcess>(binary_, std::vector<std::string>{"-c", config});
    }

    // The server's last local_id of every box.
    std::map<std::string, long> server_last_ids() const {
        std::map<std::string, long> last;
        for (const auto& row :
             server_.query("SELECT gateway, max(local_id) FROM register_data GROUP BY gateway"))
            last[row.substr(0, row.find('|'))] = std::stol(row.substr(row.find('|') + 1));
        return last;
    }

    // Waits until the server holds, for every box, at least the rows of `stored`; the seconds
    // since `start`, or -1 after `limit`.
    double wait_until_server_holds(const std::map<std::string, long>& stored,
                                   std::chrono::seconds limit,
                                   Clock::time_point start = Clock::now()) const {
        while (Clock::now() - start < limit) {
            const auto last = server_last_ids();
            if (std::ranges::all_of(stored, [&](const auto& box) {
                    const auto held = last.find(box.first);
                    return held != last.end() && held->second >= box.second;
                }))
                return seconds_since(start);
            std::this_thread::sleep_for(100ms);
        }
        return -1;
    }

    std::map<std::string, long> stored_now() const {
        std::map<std::string, long> stored;
        for (const auto& gateway : gateways_)
            stored[gateway.name] = local_last_id(gateway.database);
        return stored;
    }

    void wait_until_every_box_replicates() {
        std::map<std::string, long> one_row;
        for (const auto& gateway : gateways_) one_row[gateway.name] = 1;
        if (wait_until_server_holds(one_row, 120s) < 0)
            throw std::runtime_error("not every box replicates: " +
                                     gateways_.front().process->err());
    }

    // The server's commits, WAL and maintenance so far.
    struct Activity {
        double commits, wal_records, wal_fpi, wal_bytes, checkpoints, autovacuums, autoanalyzes;
    };

    Activity server_activity() const {
        std::istringstream row(
            server_
                .query("SELECT (SELECT xact_commit FROM pg_stat_database WHERE datname = "
                       "current_database()), "
                       "wal_records, wal_fpi, wal_bytes, (SELECT checkpoints_timed + "
                       "checkpoints_req FROM "
                       "pg_stat_bgwriter), (SELECT coalesce(sum(autovacuum_count), 0) || '|' || "
                       "coalesce(sum(autoanalyze_count), 0) FROM pg_stat_user_tables) FROM "
                       "pg_stat_wal")
                .front());
        Activity activity{};
        for (double* field :
             {&activity.commits, &activity.wal_records, &activity.wal_fpi, &activity.wal_bytes,
              &activity.checkpoints, &activity.autovacuums, &activity.autoanalyzes}) {
            std::string value;
            std::getline(row, value, '|');
            *field = std::stod(value);
        }
        return activity;
    }

    // The server's CPU by process and its activity at one moment.
    struct ServerMoment {
        TreeCpu cpu;
        Activity activity;
        Clock::time_point at;
    };

    ServerMoment server_moment() const {
        return {TreeCpu::of(server_.server_pid()), server_activity(), Clock::now()};
    }

    // Where the server's CPU went between two moments, and what each commit cost it.
    static void print_server_spending(const ServerMoment& before, const ServerMoment& after) {
        const double window = std::chrono::duration<double>(after.at - before.at).count();
        std::string kinds;
        double total = 0;
        for (const auto& [kind, seconds] : after.cpu.spent_since(before.cpu)) {
            total += seconds;
            if (seconds > 0)
                kinds += fmt::format("{}{} {:.1f} %", kinds.empty() ? "" : ", ", kind,
                                     100 * seconds / window);
        }
        const Activity& first = before.activity;
        const Activity& last = after.activity;
        const double commits = last.commits - first.commits;
        fmt::print(
            "  server CPU by process: {}; {:.0f} commits/s, per commit {:.0f} us of CPU, {:.1f} "
            "WAL records, {:.2f} full-page images, {:.0f} WAL bytes; {:.0f} checkpoints, {:.0f} "
            "autovacuums, {:.0f} autoanalyzes\n",
            kinds, commits / window, 1e6 * total / commits,
            (last.wal_records - first.wal_records) / commits,
            (last.wal_fpi - first.wal_fpi) / commits, (last.wal_bytes - first.wal_bytes) / commits,
            last.checkpoints - first.checkpoints, last.autovacuums - first.autovacuums,
            last.autoanalyzes - first.autoanalyzes);
    }

    void steady_window(int seconds) {
        const auto rows = [&] {
            return std::stol(server_.query("SELECT count(*) FROM register_data").front());
        };
        std::vector<tarn_wick::bench::Spent> before;
        for (const auto& gateway : gateways_)
            before.push_back(tarn_wick::bench::spent_by(gateway.process->pid()));
        const ServerMoment server_before = server_moment();
        const double pool_before = tree_cpu_seconds(pool_.pid());
        const long rows_before = rows();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const long rows_after = rows();
        const double window = seconds_since(start);
        const ServerMoment server_after = server_moment();
        const double server_cores = (server_after.cpu.total() - server_before.cpu.total()) / window;
        const double pool_cores = (tree_cpu_seconds(pool_.pid()) - pool_before) / window;
        double cpu_sum = 0, cpu_max = 0;
        long rss_sum = 0, rss_max = 0;
        for (std::size_t box = 0; box < gateways_.size(); ++box) {
            const double cpu = (tarn_wick::bench::spent_by(gateways_[box].process->pid()).cpu_us -
                                before[box].cpu_us) /
                               1e6 / window;
            const long rss = tarn_wick::bench::memory_of(gateways_[box].process->pid()).peak_kb;
            cpu_sum += cpu;
            cpu_max = std::max(cpu_max, cpu);
            rss_sum += rss;
            rss_max = std::max(rss_max, rss);
        }
        const std::string commits =
            server_.query("SELECT count(*), count(DISTINCT xmin::text) FROM register_data").front();
        const double per_commit = std::stod(commits.substr(0, commits.find('|'))) /
                                  std::stod(commits.substr(commits.find('|') + 1));
        const double rows_per_second = static_cast<double>(rows_after - rows_before) / window;
        const auto size = static_cast<double>(gateways_.size());
        fmt::print(
            "  steady {:.0f} s: {:.0f} rows/s on the server, {:.1f} rows per commit; server CPU "
            "{:.1f} % of a core ({:.1f} % per 1,000 rows/s), pgbouncer {:.1f} %; gateway CPU "
            "mean {:.2f} %, max {:.2f} %; gateway peak RSS mean {:.1f} MB, max {:.1f} MB "
            "(load {:.1f})\n",
            window, rows_per_second, per_commit, 100 * server_cores,
            100 * server_cores / (rows_per_second / 1000), 100 * pool_cores, 100 * cpu_sum / size,
            100 * cpu_max, static_cast<double>(rss_sum) / size / 1024,
            static_cast<double>(rss_max) / 1024, tarn_wick::bench::load_average());
        print_server_spending(server_before, server_after);
    }

    // The boxes' tries while the server is away cost pgbouncer a login each.
    void server_stop_and_catch_up() {
        server_.stop_immediately();
        const double pool_before = tree_cpu_seconds(pool_.pid());
        const auto stopped = Clock::now();
        std::this_thread::sleep_for(10s);
        const double pool_cores =
            (tree_cpu_seconds(pool_.pid()) - pool_before) / seconds_since(stopped);
        server_.start();
        const auto back = Clock::now();
        const double caught_up = wait_until_server_holds(stored_now(), 120s, back);
        fmt::print(
            "  server stopped 10 s (pgbouncer {:.1f} % of a core meanwhile): caught up {:.1f} s "
            "after its return\n",
            100 * pool_cores, caught_up);
    }

    void kill_and_restart_a_quarter() {
        for (std::size_t box = 0; box < gateways_.size(); box += 4) {
            gateways_[box].process->signal(SIGKILL);
            gateways_[box].process->wait_exit(10s);
            start(gateways_[box], gateways_[box].config);
        }
        const double caught_up = wait_until_server_holds(stored_now(), 120s);
        fmt::print(
            "  a quarter of the gateways killed and started again: caught up {:.1f} s "
            "later\n",
            caught_up);
    }

    void restart_pgbouncer() {
        pool_.stop();
        pool_.start();
        const double caught_up = wait_until_server_holds(stored_now(), 120s);
        fmt::print("  pgbouncer restarted: caught up {:.1f} s later\n", caught_up);
    }

    void drain_and_compare() {
        for (auto& gateway : gateways_) {
            gateway.process->signal(SIGKILL);
            gateway.process->wait_exit(10s);
            start(gateway, gateway.drain_config);
        }
        const auto started = Clock::now();
        const double drained = wait_until_server_holds(stored_now(), 120s, started);
        long rows = 0, missing = 0, extra = 0, differing = 0;
        for (auto& gateway : gateways_) {
            gateway.process->signal(SIGKILL);
            gateway.process->wait_exit(10s);
            const auto local = local_rows(
                gateway.database,
                "SELECT id, register, date_created, value FROM register_data ORDER BY id");
            const auto on_server = server_.query(
                "SELECT local_id, register, date_created, value FROM register_data WHERE "
                "gateway = '" +
                gateway.name + "' ORDER BY local_id");
            rows += static_cast<long>(on_server.size());
            std::map<std::string, std::string> by_id;
            for (const auto& row : local) by_id[row.substr(0, row.find('|'))] = row;
            for (const auto& row : on_server) {
                const auto found = by_id.find(row.substr(0, row.find('|')));
                if (found == by_id.end())
                    ++extra;
                else if (found->second != row)
                    ++differing;
                if (found != by_id.end()) by_id.erase(found);
            }
            missing += static_cast<long>(by_id.size());
        }
        fmt::print(
            "  drained in {:.1f} s; {} server rows compared with the local files: {} missing, {} "
            "extra, {} differing\n",
            drained, rows, missing, extra, differing);
    }

    // The least that a fleet's commits can cost the server: with the gateways stopped, as many
    // clients of pgbench as there were boxes, through the same pool, together committing one
    // integer a second each (a box commits once a pass), first alone, then beside the statement
    // limit as a box sends it, one round trip.
    void floor_windows(int seconds) {
        server_.query("CREATE TABLE floor (x integer)");
        server_.query(fmt::format("GRANT INSERT ON floor TO {}", box_role));
        floor_window("a commit of one integer", "INSERT INTO floor VALUES (1);\n", seconds);
        floor_window("the same beside the statement limit",
                     fmt::format("\\startpipeline\n{};\nINSERT INTO floor VALUES (1);\n"
                                 "\\endpipeline\n",
                                 tarn_wick::statement_limit_sql(
                                     tarn_wick::PgSessionSettings{}.statement_limit)),
                     seconds);
    }

    void floor_window(const char* what, const std::string& script, int seconds) {
        const std::string clients = std::to_string(gateways_.size());
        ChildProcess pgbench(PostgresCluster::binaries() + "/pgbench",
                             {"-n", "-M", "extended", "-c", clients, "-j", "4", "-R", clients, "-T",
                              std::to_string(seconds + 10), "-f", dir_.write("floor.sql", script),
                              pool_.key_value(box_role)});
        std::this_thread::sleep_for(5s);  // every client logged in
        const ServerMoment before = server_moment();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const ServerMoment after = server_moment();
        if (pgbench.wait_exit(30s) != 0)
            throw std::runtime_error("pgbench: " + pgbench.err() + pgbench.out());
        fmt::print("  the floor, {} clients through the pool, {} (load {:.1f}):\n", clients, what,
                   tarn_wick::bench::load_average());
        print_server_spending(before, after);
    }

    const std::string binary_;
    TempDir dir_;
    PostgresCluster server_;
    Pgbouncer pool_;
    std::vector<Gateway> gateways_;
};

}  // namespace

int main(int argc, char** argv) {
    const int size = argc > 1 ? std::atoi(argv[1]) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int steady = argc > 3 ? std::atoi(argv[3]) : 30;
    const std::string binary = argc > 4 ? argv[4] : TARN_WICK_BINARY;
    for (const std::string& why : {PostgresCluster::unavailable(), Pgbouncer::unavailable()})
        if (!why.empty()) {
            fmt::print("skipped: {}\n", why);
            return 0;
        }
    ::setenv("TZ", "UTC", 1);
    // A failure ends the run through the fleet's destructor, which ends every process it started.
    try {
        for (int run = 1; run <= runs; ++run) {
            fmt::print(
                "run {}: {} gateways of 10 registers at interval 1, through pgbouncer (pool "
                "size {}) into one server\n",
                run, size, pool_size);
            Fleet(size, binary).run(steady);
        }
    } catch (const std::exception& failure) {
        fmt::print(stderr, "replication_fleet_bench: {}\n", failure.what());
        return 1;
    }
}
