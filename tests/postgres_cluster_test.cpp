// The test's own PostgreSQL server as the replication tests rely on it: a start that fails says
// why in the server's own words, and a stopped server keeps its port for its restart.
#include "harness/postgres_cluster.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

using tarn_wick::harness::PostgresCluster;
using ::testing::HasSubstr;

// Another program's listener on 127.0.0.1:`port`, as a server of another test would hold it.
class Listener {
  public:
    explicit Listener(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int reuse = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_, 1) != 0)
            throw std::runtime_error("cannot listen on the server's port");
    }
    ~Listener() { ::close(socket_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

  private:
    int socket_;
};

TEST(PostgresCluster, ARestartOnAPortTakenMeanwhileFailsWithTheServersLogAndWorksOnceItIsFree) {
    if (const std::string why = PostgresCluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    PostgresCluster server;
    server.stop_immediately();
    {
        const Listener other(server.port());
        try {
            server.start();
            FAIL() << "started on a port another program listens on";
        } catch (const std::runtime_error& failure) {
            EXPECT_THAT(failure.what(), HasSubstr("server.log ends:"));
            EXPECT_THAT(failure.what(), HasSubstr("could not bind IPv4 address \"127.0.0.1\""));
        }
    }
    server.start();
    EXPECT_EQ(server.query("SELECT 1"), std::vector<std::string>{"1"});
}

}  // namespace
