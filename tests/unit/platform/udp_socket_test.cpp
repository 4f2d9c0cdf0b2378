#include "platform/udp_socket.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/udp_peer.hpp"

namespace {

using namespace std::chrono_literals;
using platform::udp::Clock;
using testsupport::UdpPeer;
using testsupport::UdpReply;

TEST(UdpDial, BareIpv6IsRefusedBeforeAnyLookup) {
    const platform::Result<platform::udp::Socket> d = platform::udp::dial("::1:5060");
    EXPECT_FALSE(d);
    EXPECT_EQ(d.error(), "dial udp: address ::1:5060: too many colons in address");
}

TEST(UdpDial, LookupFailureTexts) {
    using platform::udp::lookup_error_text;
    EXPECT_EQ(lookup_error_text("voip.invalid", EAI_NONAME, 0),
              "dial udp: lookup voip.invalid: no such host");
    EXPECT_EQ(lookup_error_text("voip.invalid", EAI_NODATA, 0),
              "dial udp: lookup voip.invalid: no such host");
    EXPECT_EQ(lookup_error_text("voip.invalid", EAI_AGAIN, 0),
              std::string("dial udp: lookup voip.invalid: getaddrinfo: ") + ::gai_strerror(EAI_AGAIN));
    EXPECT_EQ(lookup_error_text("voip.invalid", EAI_SYSTEM, EMFILE),
              "dial udp: lookup voip.invalid: getaddrinfo: too many open files");
}

TEST(UdpDial, ConnectFailureNamesThePeerAndTheCall) {
    // A link-local peer without a zone cannot be connected to.
    const platform::Result<platform::udp::Socket> d = platform::udp::dial("[fe80::1]:5060");
    EXPECT_FALSE(d);
    EXPECT_EQ(d.error(), "dial udp [fe80::1]:5060: connect: invalid argument");
}

// A UDP port on 127.0.0.1 with nothing listening on it.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(fd);
    return ntohs(sin.sin_port);
}

class UdpSocketExchange : public ::testing::Test {
protected:
    platform::udp::Socket connect(const std::string& address) {
        platform::Result<platform::udp::Socket> d = platform::udp::dial(address);
        EXPECT_TRUE(d) << d.error();
        if (!d) throw std::runtime_error(d.error());
        return std::move(*d);
    }

    static std::string exchange(platform::udp::Socket& s, const std::string& bytes,
                                platform::udp::Socket::Transfer& got,
                                std::size_t buffer_size = 8192) {
        s.set_deadline(Clock::now() + 2s);
        s.send(bytes);
        std::string buffer(buffer_size, '\0');
        got = s.receive(buffer.data(), buffer.size());
        buffer.resize(got.count);
        return buffer;
    }

    static std::string timeout_text(const platform::udp::Socket& s) {
        return "read udp " + platform::host_port_text(s.local_address()) + "->" +
               platform::host_port_text(s.peer_address()) + ": i/o timeout";
    }
};

TEST_F(UdpSocketExchange, EmptyAndAllZeroHostsMeanLoopback) {
    UdpPeer peer("127.0.0.1", {0}, testsupport::udp_scripts::echo());
    const std::string port = std::to_string(peer.ports()[0]);
    for (const std::string& address : {":" + port, "0.0.0.0:" + port, "[::]:" + port}) {
        platform::udp::Socket s = connect(address);
        EXPECT_EQ(platform::host_port_text(s.peer_address()), "127.0.0.1:" + port) << address;
        EXPECT_EQ(platform::ip_text(s.local_address().ip), "127.0.0.1") << address;
        EXPECT_NE(s.local_address().port, 0);
        platform::udp::Socket::Transfer got;
        EXPECT_EQ(exchange(s, "ping " + address, got), "ping " + address);
        EXPECT_FALSE(got.error) << *got.error;
    }
}

TEST_F(UdpSocketExchange, OnlyThePeersOwnDatagramsArrive) {
    // A datagram from another port and one from another address come first; the receive
    // must pass over both and deliver the peer's own reply.
    UdpPeer peer("127.0.0.1", {0}, [](const testsupport::Datagram&) {
        return std::vector<UdpReply>{UdpReply("other port").from_port(0),
                                     UdpReply("other address").from_ip("127.0.0.2"),
                                     UdpReply("own").after(100ms)};
    });
    platform::udp::Socket s = connect("127.0.0.1:" + std::to_string(peer.ports()[0]));
    platform::udp::Socket::Transfer got;
    EXPECT_EQ(exchange(s, "x", got), "own");
    EXPECT_FALSE(got.error);
}

TEST_F(UdpSocketExchange, EmptyDatagramIsNoError) {
    UdpPeer peer("127.0.0.1", {0}, testsupport::udp_scripts::reply(""));
    platform::udp::Socket s = connect("127.0.0.1:" + std::to_string(peer.ports()[0]));
    platform::udp::Socket::Transfer got;
    EXPECT_EQ(exchange(s, "x", got), "");
    EXPECT_FALSE(got.error);
}

TEST_F(UdpSocketExchange, OversizedDatagramGivesItsFirstBytesAndAnError) {
    std::string big(9000, 'a');
    big.replace(8190, 4, "WXYZ");
    UdpPeer peer("127.0.0.1", {0}, testsupport::udp_scripts::reply(big));
    platform::udp::Socket s = connect("127.0.0.1:" + std::to_string(peer.ports()[0]));
    platform::udp::Socket::Transfer got;
    EXPECT_EQ(exchange(s, "x", got), big.substr(0, 8192));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(*got.error, "read udp " + platform::host_port_text(s.local_address()) + "->" +
                              platform::host_port_text(s.peer_address()) +
                              ": recvmsg: message too long");
}

TEST_F(UdpSocketExchange, PortUnreachableDoesNotEndTheReceive) {
    platform::udp::Socket s = connect("127.0.0.1:" + std::to_string(closed_port()));
    s.send("first");  // draws the ICMP report that the next calls would see
    s.set_deadline(Clock::now() + 300ms);
    s.send("second");
    char buffer[64];
    const platform::udp::Socket::Transfer got = s.receive(buffer, sizeof buffer);
    EXPECT_EQ(got.count, 0u);
    EXPECT_EQ(got.error, timeout_text(s));
}

TEST_F(UdpSocketExchange, PassedDeadlineStopsSendAndReceive) {
    UdpPeer peer("127.0.0.1", {0}, testsupport::udp_scripts::echo());
    platform::udp::Socket s = connect("127.0.0.1:" + std::to_string(peer.ports()[0]));
    s.set_deadline(Clock::now() - 1ms);
    const platform::udp::Socket::Transfer sent = s.send("x");
    ASSERT_TRUE(sent.error);
    EXPECT_EQ(*sent.error, "write udp " + platform::host_port_text(s.local_address()) + "->" +
                               platform::host_port_text(s.peer_address()) + ": i/o timeout");
    char buffer[8];
    EXPECT_EQ(s.receive(buffer, sizeof buffer).error, timeout_text(s));
    EXPECT_EQ(peer.received().size(), 0u);
}

}  // namespace
