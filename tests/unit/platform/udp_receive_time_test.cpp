// Receiving with arrival times: the system's stamp turned into a steady-clock point, a
// datagram stamped when it arrived even if read later, the wait, and the ICMP report of a
// closed port passed over.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/udp_receive_time.hpp"
#include "tests/support/udp_peer.hpp"

namespace {

using namespace std::chrono_literals;
using platform::udp::Clock;

TEST(UdpReceiveTime, ArrivalFromTheStampsAge) {
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(platform::udp::arrival_from_age(now, 0ns), now);
    EXPECT_EQ(platform::udp::arrival_from_age(now, 1500us), now - 1500us);
    EXPECT_EQ(platform::udp::arrival_from_age(now, -5ms), now);   // the wall clock was set back
    EXPECT_EQ(platform::udp::arrival_from_age(now, 2min), now);   // or forward
}

TEST(UdpReceiveTime, AStampedDatagramKeepsItsArrivalTimeWhenReadLate) {
    testsupport::UdpPeer peer("127.0.0.1", {0}, testsupport::udp_scripts::echo());
    auto dialed = platform::udp::dial("127.0.0.1:" + std::to_string(peer.ports()[0]));
    ASSERT_TRUE(dialed);
    platform::udp::Socket& socket = *dialed;
    platform::udp::enable_receive_times(socket);
    // Linux turns stamping on a moment later (deferred work) when no socket had it yet; until
    // then datagrams are stamped when read. One exchange first gives it that moment.
    char buffer[64];
    socket.send("warm-up");
    ASSERT_TRUE(platform::udp::receive_timed(socket, buffer, sizeof buffer, 1000ms));
    std::this_thread::sleep_for(20ms);

    const Clock::time_point sent = Clock::now();
    socket.send("ping");
    std::this_thread::sleep_for(200ms);  // the echo waits in the socket meanwhile
    const auto got = platform::udp::receive_timed(socket, buffer, sizeof buffer, 1000ms);
    const Clock::time_point read = Clock::now();
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ(std::string(buffer, (*got)->count), "ping");
    EXPECT_FALSE((*got)->truncated);
    EXPECT_GE((*got)->arrived, sent);
    EXPECT_LT((*got)->arrived, read - 150ms) << "stamped when read, not when it arrived";

    // Nothing more comes: the wait ends empty, not before its time.
    const Clock::time_point before = Clock::now();
    const auto none = platform::udp::receive_timed(socket, buffer, sizeof buffer, 120ms);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_GE(Clock::now() - before, 119ms);

    // A longer datagram is cut to the buffer and said to be.
    socket.send(std::string(100, 'x'));
    const auto cut = platform::udp::receive_timed(socket, buffer, 10, 1000ms);
    ASSERT_TRUE(cut && *cut);
    EXPECT_TRUE((*cut)->truncated);
    EXPECT_EQ((*cut)->count, 10u);
}

TEST(UdpReceiveTime, PortUnreachableIsPassedOver) {
    // Nothing listens on the port: the ICMP report must not end the wait early.
    std::uint16_t port = 0;
    {
        testsupport::UdpPeer gone("127.0.0.1", {0}, testsupport::udp_scripts::silent());
        port = gone.ports()[0];
    }
    auto dialed = platform::udp::dial("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(dialed);
    dialed->send("anyone?");
    char buffer[16];
    const Clock::time_point before = Clock::now();
    const auto got = platform::udp::receive_timed(*dialed, buffer, sizeof buffer, 150ms);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(*got);
    EXPECT_GE(Clock::now() - before, 149ms);
}

}  // namespace
