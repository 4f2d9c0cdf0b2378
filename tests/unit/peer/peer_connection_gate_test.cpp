// The books on a TCP service's connections, on real loopback connections: the oldest
// connection of the heaviest source is ended for a newcomer, idle ones after the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "peer/connection_gate.hpp"
#include "platform/tcp_stream.hpp"

namespace {

using namespace std::chrono_literals;
using testpeer::Clock;
using testpeer::ConnectionGate;

// Both ends of one loopback connection: the gate gets the cut handle of served, and the effect is
// watched at client.
struct Pair {
    platform::tcp::Stream client;
    platform::tcp::Stream served;
};

// Dialling before accepting works on one thread, because the system completes the connection in
// the listener's queue. The result is empty if either step fails within its two seconds.
std::optional<Pair> connect(platform::tcp::Listener& listener) {
    auto client = platform::tcp::dial(listener.address(), platform::tcp::Clock::now() + 2s);
    if (!client) return std::nullopt;
    auto served = listener.accept(2000ms);
    if (!served) return std::nullopt;
    return Pair{std::move(*client), std::move(*served)};
}

// True when the peer has ended the client's connection by the deadline.
bool ended(platform::tcp::Stream& client) {
    // Zero bytes received is the orderly end of the stream; a wait that runs out gives no result
    // and counts as not ended.
    char byte = 0;
    const auto got = client.receive_some(&byte, 1, platform::tcp::Clock::now() + 2s);
    return got && *got == 0;
}

// Waits 100 ms for something to arrive, so each connection that is still open costs the test that
// long.
bool still_open(platform::tcp::Stream& client) {
    char byte = 0;
    const auto got = client.receive_some(&byte, 1, platform::tcp::Clock::now() + 100ms);
    return !got;  // nothing arrived, not even the end
}

class PeerConnectionGate : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, which connect() then reads from the
        // listener's address.
        auto l = platform::tcp::listen({platform::IpAddress::v4_of(127, 0, 0, 1), 0});
        ASSERT_TRUE(l) << l.error();
        listener.emplace(std::move(*l));
    }
    std::optional<platform::tcp::Listener> listener;
    // Made-up sources: the gate is told who is connecting, so connections that all come from
    // loopback can stand for different hosts.
    const platform::IpAddress a = platform::IpAddress::v4_of(10, 0, 0, 1);
    const platform::IpAddress b = platform::IpAddress::v4_of(10, 0, 0, 2);
};

TEST_F(PeerConnectionGate, ANewcomerEndsTheOldestConnectionOfTheHeaviestSource) {
    ConnectionGate gate({.table = {.capacity = 3, .per_source = 3, .min_share = 3}, .rate = {}, .idle = 0ms});
    std::vector<Pair> pairs;
    std::vector<ConnectionGate::Id> ids;
    // Fills the table of 3. Source a holds two places and b one, so a is the heaviest and pairs[0]
    // its oldest connection.
    for (const auto& source : {a, a, b}) {
        auto p = connect(*listener);
        ASSERT_TRUE(p);
        const auto id = gate.admit(source, p->served.cut_handle(), Clock::now());
        ASSERT_TRUE(id);
        ids.push_back(*id);
        pairs.push_back(std::move(*p));
    }
    auto newcomer = connect(*listener);
    ASSERT_TRUE(newcomer);
    // A third source arrives at a full table. It is let in, and pairs[0] has to go.
    const auto id = gate.admit(platform::IpAddress::v4_of(10, 0, 0, 3), newcomer->served.cut_handle(), Clock::now());
    ASSERT_TRUE(id);
    EXPECT_TRUE(ended(pairs[0].client));
    EXPECT_TRUE(still_open(pairs[1].client));
    EXPECT_TRUE(still_open(pairs[2].client));
    // One out and one in leaves three, even before the evicted connection is released.
    EXPECT_EQ(gate.open(), 3u);
    // The evicted connection's own end is passed over; the others' free their places.
    gate.release(ids[0]);
    EXPECT_EQ(gate.open(), 3u);
    gate.release(ids[1]);
    EXPECT_EQ(gate.open(), 2u);
    // Four were admitted, the three at the start and the newcomer. Releasing connections changes
    // none of these totals.
    EXPECT_EQ(gate.counts(), (testpeer::GateCounts{.admitted = 4, .refused = 0, .evicted = 1, .idle = 0}));
    // b at its share of the table as it stands now: refused.
    auto more = connect(*listener);
    ASSERT_TRUE(more);
    // Only b's first connection and the newcomer are left, so this one takes the third and last
    // place, and b now holds two.
    EXPECT_TRUE(gate.admit(b, more->served.cut_handle(), Clock::now()));
    auto over = connect(*listener);
    ASSERT_TRUE(over);
    // The table is full again and b is itself the heaviest source, so its request is refused and
    // no other connection is ended for it.
    EXPECT_FALSE(gate.admit(b, over->served.cut_handle(), Clock::now()));
    EXPECT_EQ(gate.counts().refused, 1u);
}

TEST_F(PeerConnectionGate, IdleConnectionsAreEndedAfterTheBoundAndBusyOnesKept) {
    // The bound of 300 ms is half of the time the loop below takes, so the silent connection is
    // well past it while the busy one had traffic moments ago.
    ConnectionGate gate({.table = {.capacity = 8, .per_source = 8, .min_share = 1}, .rate = {}, .idle = 300ms});
    auto silent = connect(*listener);
    auto busy = connect(*listener);
    ASSERT_TRUE(silent && busy);
    ASSERT_TRUE(gate.admit(a, silent->served.cut_handle(), Clock::now()));
    ASSERT_TRUE(gate.admit(b, busy->served.cut_handle(), Clock::now()));
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(busy->client.send_all("x", platform::tcp::Clock::now() + 1s));
        char byte = 0;
        // The bytes are received on the served side, but no method of the gate is called in this
        // loop. The gate has to find out by itself that the connection was busy.
        ASSERT_TRUE(busy->served.receive_some(&byte, 1, platform::tcp::Clock::now() + 1s));
    }
    // One call with the time passed in. The silent connection ends here, not at a later admission.
    gate.sweep(Clock::now());
    EXPECT_TRUE(ended(silent->client));
    EXPECT_TRUE(still_open(busy->client));
    EXPECT_EQ(gate.counts().idle, 1u);
    EXPECT_EQ(gate.open(), 1u);
}

}  // namespace
