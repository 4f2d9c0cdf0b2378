// Unconnected UDP sockets on loopback: fresh ports, datagrams from any sender with the
// sender's address, a wait over several sockets, and a deadline when nothing comes. Runs on
// Linux and under Wine.
#include "platform/udp_open_socket.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace {

using namespace std::chrono_literals;
using platform::udp::OpenSocket;

const platform::IpAddress loopback = platform::IpAddress::v4_of(127, 0, 0, 1);

class UdpOpenSocket : public ::testing::Test {
protected:
    static void SetUpTestSuite() { platform::process::start(); }  // Winsock on Windows
};

TEST_F(UdpOpenSocket, HearsAnySenderAndSaysWhoSent) {
    auto a = OpenSocket::bind(loopback);
    auto b = OpenSocket::bind(loopback);
    auto c = OpenSocket::bind(loopback);
    ASSERT_TRUE(a && b && c) << (a ? std::string() : a.error());
    EXPECT_NE(a->local_address().port, 0);
    EXPECT_NE(a->local_address().port, b->local_address().port);
    EXPECT_EQ(platform::ip_text(a->local_address().ip), "127.0.0.1");

    EXPECT_FALSE(a->take());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::udp::wait_any({&*a, &*b}, start + 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

    ASSERT_TRUE(b->send_to(a->local_address(), "from b"));
    ASSERT_TRUE(c->send_to(a->local_address(), "from c"));
    ASSERT_TRUE(platform::udp::wait_any({&*b, &*a}, std::chrono::steady_clock::now() + 2s));
    std::vector<std::pair<std::string, std::uint16_t>> got;
    for (auto deadline = std::chrono::steady_clock::now() + 2s; got.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
        platform::udp::wait_any({&*a}, deadline);
        while (auto d = a->take()) got.emplace_back(d->bytes, d->from.port);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(std::string("from b"), b->local_address().port));
    EXPECT_EQ(got[1], std::make_pair(std::string("from c"), c->local_address().port));
}

TEST_F(UdpOpenSocket, PassesOverDatagramsLongerThanAsked) {
    auto a = OpenSocket::bind(loopback);
    auto b = OpenSocket::bind(loopback);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(b->send_to(a->local_address(), std::string(300, 'x')));
    ASSERT_TRUE(b->send_to(a->local_address(), "short"));
    std::optional<platform::udp::Arrival> d;
    for (auto deadline = std::chrono::steady_clock::now() + 2s; !d && std::chrono::steady_clock::now() < deadline;) {
        platform::udp::wait_any({&*a}, deadline);
        d = a->take(100);
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, "short");
}

TEST_F(UdpOpenSocket, BindingAnAddressNotHereFails) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine binds an address the host does not have";
#endif
    const auto s = OpenSocket::bind(platform::IpAddress::v4_of(192, 0, 2, 254));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind("listen udp 192.0.2.254:0: bind: ", 0), 0u) << s.error();
}

}  // namespace
