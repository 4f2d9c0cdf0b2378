// DSCP marks on the wire: a client marks its datagrams, a receiver in the peer's namespace
// reads each one's mark and answers with a mark of its own, across the router's veth links;
// then the router re-marks one direction to 0 (nftables), and only that direction reads
// Changed. And IPv6's traffic class on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/udp_dscp.hpp"
#include "platform/udp_socket.hpp"
#include "testtool/media/dscp_verdict.hpp"
#include "tests/support/routed_path.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RoutedPath;
using testtool::media::dscp_verdict;
using testtool::media::DscpTally;
namespace udp = platform::udp;

constexpr std::uint16_t echo_port = 7000;

// A UDP socket bound to address:port inside the network namespace at ns_path (a thread
// enters it to make the socket; the socket stays there), asking for each datagram's mark.
int bound_in(const std::string& ns_path, int family, const std::string& address, std::uint16_t port) {
    int fd = -1;
    std::thread([&] {
        const int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
        ::close(ns);
        fd = ::socket(family, SOCK_DGRAM, 0);
        sockaddr_storage ss{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto& sin = reinterpret_cast<sockaddr_in&>(ss);
            sin.sin_family = AF_INET;
            sin.sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
            length = sizeof sin;
        } else {
            auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
            sin6.sin6_family = AF_INET6;
            sin6.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &sin6.sin6_addr);
            length = sizeof sin6;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), length) != 0 ||
            !udp::enable_receive_dscp(fd, family == AF_INET6)) {
            ::close(fd);
            fd = -1;
        }
    }).join();
    return fd;
}

// Answers each datagram waiting on fd with the same bytes, marked answer_dscp; the marks
// they arrived with.
DscpTally echo_marked(int fd, bool v6, int answer_dscp, int count) {
    DscpTally arrived;
    for (int i = 0; i < count; ++i) {
        char buffer[1500];
        sockaddr_storage from{};
        iovec iov{buffer, sizeof buffer};
        alignas(cmsghdr) char control[256] = {};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = ::recvmsg(fd, &msg, 0);
        if (n < 0) break;
        arrived.add(udp::dscp_in(msg));

        alignas(cmsghdr) char mark[64] = {};
        iovec back{buffer, static_cast<std::size_t>(n)};
        msghdr answer{};
        answer.msg_name = &from;
        answer.msg_namelen = msg.msg_namelen;
        answer.msg_iov = &back;
        answer.msg_iovlen = 1;
        answer.msg_control = mark;
        answer.msg_controllen = udp::put_dscp_control(mark, v6, answer_dscp);
        EXPECT_EQ(::sendmsg(fd, &answer, 0), n);
    }
    return arrived;
}

struct Round {
    DscpTally up;    // as the receiver read them
    DscpTally down;  // as the client read the answers
};

// count datagrams from the client, each answered by the receiver.
Round exchange(udp::Socket& client, int receiver, bool v6, int answer_dscp, int count) {
    Round r;
    std::thread echo([&] { r.up = echo_marked(receiver, v6, answer_dscp, count); });
    for (int i = 0; i < count; ++i) {
        EXPECT_FALSE(client.send("voice " + std::to_string(i)).error);
        char buffer[1500];
        const auto got = udp::receive_marked(client, buffer, sizeof buffer, 1000ms);
        EXPECT_TRUE(got) << got.error();
        if (!got || !*got) break;
        r.down.add((*got)->dscp);
    }
    echo.join();
    return r;
}

TEST(UdpDscp, MarksCrossTheRouterAndAReMarkShowsAsChangedForItsDirectionOnly) {
    testsupport::RouterOptions router;
    router.nat = true;
    RoutedPath path(router);
    ASSERT_TRUE(path.ok()) << path.error();
    const std::string peer_ns = path.in_peer({})[1].substr(std::string("--net=").size());
    const int receiver = bound_in(peer_ns, AF_INET, RoutedPath::peer_ip, echo_port);
    ASSERT_GE(receiver, 0);

    auto dialed = udp::dial(std::string(RoutedPath::peer_ip) + ":" + std::to_string(echo_port));
    ASSERT_TRUE(dialed) << dialed.error();
    udp::Socket client = std::move(*dialed);
    const auto mark = udp::mark_dscp(client, 46);
    ASSERT_TRUE(mark) << mark.error();
    EXPECT_EQ(mark->dscp(), 46);
    ASSERT_TRUE(udp::enable_receive_dscp(client));

    const Round clean = exchange(client, receiver, false, 46, 20);
    const auto up = dscp_verdict(mark->dscp(), clean.up);
    const auto down = dscp_verdict(46, clean.down);
    EXPECT_EQ(clean.up.arrived[46], 20u);
    EXPECT_EQ(up.received, 46);
    EXPECT_EQ(up.changed, false);
    EXPECT_EQ(clean.down.arrived[46], 20u);
    EXPECT_EQ(down.changed, false);

    // The router bleaches what goes to the peer; the answers keep their mark.
    ASSERT_EQ(path.run_in_router({"nft", "-f", "-"},
                                 "table ip remark {\n"
                                 "  chain forward { type filter hook forward priority filter; "
                                 "ip daddr 198.51.100.2 udp dport 7000 ip dscp set 0; }\n"
                                 "}\n"),
              0);
    const Round bleached = exchange(client, receiver, false, 46, 20);
    const auto up2 = dscp_verdict(mark->dscp(), bleached.up);
    const auto down2 = dscp_verdict(46, bleached.down);
    EXPECT_EQ(bleached.up.arrived[0], 20u);
    EXPECT_EQ(up2.received, 0);
    EXPECT_EQ(up2.changed, true);
    EXPECT_EQ(down2.received, 46);
    EXPECT_EQ(down2.changed, false);
    ::close(receiver);
}

TEST(UdpDscp, Ipv6TrafficClassAndEveryValue) {
    const int receiver = bound_in("/proc/self/ns/net", AF_INET6, "::1", echo_port);
    ASSERT_GE(receiver, 0);
    auto dialed = udp::dial("[::1]:" + std::to_string(echo_port));
    ASSERT_TRUE(dialed) << dialed.error();
    udp::Socket client = std::move(*dialed);
    ASSERT_TRUE(udp::enable_receive_dscp(client));
    for (int dscp : {0, 8, 34, 46, 63}) {
        const auto mark = udp::mark_dscp(client, dscp);
        ASSERT_TRUE(mark) << mark.error();
        const Round r = exchange(client, receiver, true, 63 - dscp, 3);
        EXPECT_EQ(r.up.arrived[static_cast<std::size_t>(dscp)], 3u) << dscp;
        EXPECT_EQ(r.down.arrived[static_cast<std::size_t>(63 - dscp)], 3u) << dscp;
    }
    for (int bad : {-1, 64}) {
        const auto refused = udp::mark_dscp(client, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "DSCP " + std::to_string(bad) + " is not 0 to 63");
    }
    ::close(receiver);
}

}  // namespace
