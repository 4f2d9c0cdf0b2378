// TCP connections with time limits on loopback: a refused connect, one exchange, a receive
// that ends at its deadline, and the peer's close.
#include "platform/tcp_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.hpp"

namespace {

using namespace std::chrono_literals;
using platform::tcp::Clock;

const platform::SocketAddress loopback_any{platform::IpAddress::v4_of(127, 0, 0, 1), 0};

class TcpStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() { platform::process::start(); }  // Winsock on Windows
};

TEST_F(TcpStream, RefusedConnectNamesThePeer) {
    platform::SocketAddress closed;
    {
        auto listener = platform::tcp::listen(loopback_any);  // a port that then closes
        ASSERT_TRUE(listener) << listener.error();
        closed = listener->address();
    }
    const auto dialed = platform::tcp::dial(closed, Clock::now() + 2s);
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().rfind("dial tcp 127.0.0.1:" + std::to_string(closed.port) + ": connect: ", 0), 0u)
        << dialed.error();
}

TEST_F(TcpStream, ExchangeDeadlineAndClose) {
    auto listener = platform::tcp::listen(loopback_any);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(listener->accept(10ms), std::nullopt);
    auto client = platform::tcp::dial(listener->address(), Clock::now() + 2s);
    ASSERT_TRUE(client) << client.error();
    auto server = listener->accept(2s);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->peer_address().port, client->local_address().port);

    ASSERT_TRUE(client->send_all("INVITE", Clock::now() + 2s));
    char buffer[16];
    std::string got;
    while (got.size() < 6) {
        const auto n = server->receive_some(buffer, sizeof buffer, Clock::now() + 2s);
        ASSERT_TRUE(n) << n.error();
        got.append(buffer, *n);
    }
    EXPECT_EQ(got, "INVITE");

    const auto start = Clock::now();
    const auto silent = client->receive_some(buffer, sizeof buffer, Clock::now() + 200ms);
    ASSERT_FALSE(silent);
    EXPECT_GE(Clock::now() - start, 190ms);
    EXPECT_NE(silent.error().find("->127.0.0.1:" + std::to_string(listener->address().port) + ": i/o timeout"),
              std::string::npos)
        << silent.error();

    server->close();
    const auto closed = client->receive_some(buffer, sizeof buffer, Clock::now() + 2s);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, 0u);
}

}  // namespace
