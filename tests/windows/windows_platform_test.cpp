// Windows only: resolver failures as the UDP probes log them, the environment block, what
// the system tells of its own network, and waiting on many sockets at once.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/net_info.hpp"
#include "platform/process.hpp"
#include "platform/socket_wait.hpp"
#include "platform/udp_dscp.hpp"
#include "platform/udp_socket.hpp"

namespace {

TEST(WindowsLookupError, NoSuchHostOrTheResolversText) {
    struct Case {
        int code;
        const char* expected_start;
        bool whole;  // the text is fixed, not the system's own
    };
    const Case cases[] = {
        {WSAHOST_NOT_FOUND, "dial udp: lookup peer.test: no such host", true},
        {WSANO_DATA, "dial udp: lookup peer.test: no such host", true},
        {WSATRY_AGAIN, "dial udp: lookup peer.test: getaddrinfow: ", false},
        {WSANO_RECOVERY, "dial udp: lookup peer.test: getaddrinfow: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string text = platform::udp::lookup_error_text("peer.test", c.code, 0);
        if (c.whole) {
            EXPECT_EQ(text, c.expected_start);
        } else {
            ASSERT_EQ(text.rfind(c.expected_start, 0), 0u) << text;
            EXPECT_GT(text.size(), std::string(c.expected_start).size()) << "no system text";
            EXPECT_NE(text.back(), '\n');
            EXPECT_NE(text.back(), '.');
        }
    }
}

TEST(WindowsEnvironment, EmptyIsSetAndValuesAreUtf8) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TESTTOOL_EMPTY", L""));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TESTTOOL_VALUE", L"pr\u00f8xy:8080"));
    ::SetEnvironmentVariableW(L"TESTTOOL_UNSET", nullptr);
    EXPECT_EQ(platform::env::lookup("TESTTOOL_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(platform::env::lookup("TESTTOOL_VALUE"),
              std::optional<std::string>("pr\xc3\xb8xy:8080"));
    EXPECT_EQ(platform::env::lookup("TESTTOOL_UNSET"), std::nullopt);
    const std::wstring long_value(1000, L'v');
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TESTTOOL_LONG", long_value.c_str()));
    EXPECT_EQ(platform::env::lookup("TESTTOOL_LONG"), std::optional<std::string>(std::string(1000, 'v')));
}

// Windows lets a program choose its DSCP only through qWAVE, and mostly only as an
// administrator: marking either takes, through a flow, or says why not, and the socket goes
// on sending; the arrival's mark is unknown.
TEST(WindowsDscp, MarkedThroughQwaveOrHonestlyNot) {
    platform::process::start();  // Winsock
    auto dialed = platform::udp::dial("127.0.0.1:9");
    ASSERT_TRUE(dialed) << dialed.error();
    const auto mark = platform::udp::mark_dscp(*dialed, 46);
    if (mark) {
        EXPECT_EQ(mark->dscp(), 46);
    } else {
        EXPECT_EQ(mark.error().rfind("qWAVE", 0), 0u) << mark.error();
    }
    EXPECT_FALSE(dialed->send("still sends").error);
    EXPECT_FALSE(platform::udp::enable_receive_dscp(*dialed));
    EXPECT_FALSE(platform::udp::mark_dscp(*dialed, 64));
}

TEST(WindowsNetInfo, LoopbackThroughTheSystemsCalls) {
    // Wine's IP helper has loopback and the host's adapters; the local address towards
    // 127.0.0.1 is loopback's, and the calls answer without an error.
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    const platform::netinfo::NetInfo info = platform::netinfo::read_net_info("127.0.0.1:5060");
    EXPECT_EQ(info.local_address, "127.0.0.1");
    EXPECT_FALSE(info.error) << *info.error;
    EXPECT_TRUE(info.ipv6.has_value());
    EXPECT_FALSE(info.wifi_signal);

    const platform::netinfo::NetInfo bad = platform::netinfo::read_net_info("127.0.0.1:99999");
    EXPECT_FALSE(bad.local_address);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(*bad.error, "dial udp: address 99999: invalid port");
    ::WSACleanup();
}

TEST(WindowsWaitAnyReadable, NamesTheSocketsThatCanBeRead) {
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    std::vector<SOCKET> sockets;
    std::vector<sockaddr_in> bound;
    for (int i = 0; i < 3; ++i) {
        SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_NE(s, INVALID_SOCKET);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        int len = sizeof sin;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
        sockets.push_back(s);
        bound.push_back(sin);
    }
    EXPECT_TRUE(platform::net::wait_any_readable(sockets, 50).empty());
    for (int to : {2, 0}) {
        ASSERT_EQ(::sendto(sockets[1], "x", 1, 0, reinterpret_cast<const sockaddr*>(&bound[static_cast<std::size_t>(to)]),
                           sizeof(sockaddr_in)),
                  1);
    }
    std::vector<std::size_t> ready;
    for (int i = 0; i < 20 && ready.size() < 2; ++i) ready = platform::net::wait_any_readable(sockets, 100);
    EXPECT_EQ(ready, (std::vector<std::size_t>{0, 2}));
    for (SOCKET s : sockets) ::closesocket(s);
    ::WSACleanup();
}

}  // namespace
