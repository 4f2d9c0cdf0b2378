// The peer's side of the NAT lifetime probe: each rule that keeps it from sending where no
// request came from.
#include "peer/nat_lifetime_registry.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testpeer::Clock;
using platform::udp::Datagram;
using testpeer::NatLifetimeRegistry;
using platform::udp::Outgoing;

const platform::IpAddress peer_ip = platform::IpAddress::v4_of(198, 51, 100, 7);
const platform::IpAddress public_ip = platform::IpAddress::v4_of(203, 0, 113, 5);
const std::string token = "abcdefghABCDEFGH";

Datagram from(platform::IpAddress ip, std::uint16_t port, std::string bytes) {
    return Datagram{5070, {ip, port}, std::move(bytes), peer_ip, {}, {}};
}

std::string bind_text(const std::string& t = token) {
    std::string s = "NATLIFE BIND " + t + " ";
    s.resize(96, '-');
    return s;
}

std::string ask_text(const std::string& t = token) {
    std::string s = "NATLIFE ASK " + t + " ";
    s.resize(64, '-');
    return s;
}

class NatRegistry : public ::testing::Test {
protected:
    NatLifetimeRegistry registry{{}};
    Clock::time_point t0 = Clock::now();

    std::vector<Outgoing> bind(std::uint16_t port = 40001) {
        return registry.on_datagram(from(public_ip, port, bind_text()), t0);
    }
};

TEST_F(NatRegistry, BindIsAnsweredWithThePublicAddressSeen) {
    const auto out = bind();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, "NATLIFE BOUND " + token + " 203.0.113.5:40001");
    EXPECT_EQ(platform::host_port_text(out[0].to), "203.0.113.5:40001");
    EXPECT_LT(out[0].bytes.size(), bind_text().size());
    EXPECT_EQ(registry.counts().bound, 1u);

    // A BIND too short to carry its answer is no rung: nothing is recorded or sent for it.
    const std::string short_bind = "NATLIFE BIND zzzzzzzzzzzzzzzz -";
    EXPECT_TRUE(registry.on_datagram(from(public_ip, 40002, short_bind), t0).empty());
    EXPECT_EQ(registry.rungs(), 1u);
    EXPECT_TRUE(registry.on_datagram(from(public_ip, 40999, ask_text("zzzzzzzzzzzzzzzz")), t0)[0]
                    .bytes.starts_with("NATLIFE REFUSED "));
}

TEST_F(NatRegistry, AskFromTheSameAddressSendsAliveToTheRecordedMappingFromTheRecordedAddress) {
    bind(40001);
    // The asking socket has a mapping of its own: another port, the same public address.
    Datagram ask = from(public_ip, 40999, ask_text());
    ask.local = platform::IpAddress::v4_of(198, 51, 100, 8);  // the peer's second address
    const auto out = registry.on_datagram(ask, t0 + 20s);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, "NATLIFE ALIVE " + token);
    EXPECT_EQ(platform::host_port_text(out[0].to), "203.0.113.5:40001");
    EXPECT_EQ(platform::ip_text(out[0].from), "198.51.100.7");  // where the BIND went
    EXPECT_EQ(out[1].bytes, "NATLIFE ASKED " + token);
    EXPECT_EQ(platform::host_port_text(out[1].to), "203.0.113.5:40999");
    for (const Outgoing& o : out) EXPECT_LE(o.bytes.size(), ask.bytes.size());
    EXPECT_EQ(registry.counts().alive, 1u);
}

TEST_F(NatRegistry, RulesThatRefuseToSend) {
    struct Case {
        const char* name;
        std::uint16_t rung_port;
        platform::IpAddress asker;
        std::string ask;
        bool answered;  // REFUSED to the asker
    };
    const Case cases[] = {
        {"another source address", 40001, platform::IpAddress::v4_of(192, 0, 2, 99), ask_text(), true},
        {"a rung on a port below 1024", 1023, public_ip, ask_text(), true},
        {"an unknown token", 40001, public_ip, ask_text("zzzzzzzzzzzzzzzz"), true},
        {"an ask too short to carry the answer", 40001, public_ip, "NATLIFE ASK " + token, false},
        // Each answer alone would fit; ALIVE and ASKED together would outgrow the request.
        {"an ask too short to carry both answers", 40001, public_ip, ask_text().substr(0, 59), false},
        {"not the probe's message", 40001, public_ip, "hello " + ask_text(), false},
        {"a token too short", 40001, public_ip, ask_text("abc"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NatLifetimeRegistry r{{}};
        r.on_datagram(from(public_ip, c.rung_port, bind_text()), t0);
        const auto out = r.on_datagram(from(c.asker, 41000, c.ask), t0 + 5s);
        EXPECT_EQ(r.counts().alive, 0u);
        for (const Outgoing& o : out) {
            EXPECT_EQ(o.bytes.rfind("NATLIFE REFUSED ", 0), 0u) << o.bytes;
            EXPECT_EQ(o.to.port, 41000);
        }
        EXPECT_EQ(out.size(), c.answered ? 1u : 0u);
    }
}

TEST_F(NatRegistry, AtMostThreeAlivesARungAndTheRungStaysWhereItFirstCameFrom) {
    bind(40001);
    // A BIND for the same token from elsewhere neither moves the rung nor gets an answer.
    EXPECT_TRUE(registry.on_datagram(from(public_ip, 40002, bind_text()), t0).empty());
    for (int i = 0; i < 4; ++i) {
        const auto out = registry.on_datagram(from(public_ip, 40999, ask_text()), t0 + 5s);
        const bool alive = !out.empty() && out[0].bytes.rfind("NATLIFE ALIVE ", 0) == 0;
        EXPECT_EQ(alive, i < 3) << i;
        if (alive) {
            EXPECT_EQ(out[0].to.port, 40001);
        }
    }
    EXPECT_EQ(registry.counts().alive, 3u);
}

TEST_F(NatRegistry, EachSourceIsRateLimitedAndBoundedInRungs) {
    NatLifetimeRegistry r{{.rate = {.per_second = 1, .burst = 5}, .max_rungs_per_source = 3}};
    int answered = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string t = "token000000000" + std::to_string(10 + i);
        answered += static_cast<int>(r.on_datagram(from(public_ip, 40001, bind_text(t)), t0).size());
    }
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(r.counts().bound, 3u);
    EXPECT_EQ(r.counts().refused, 2u);
    EXPECT_EQ(r.counts().rate_limited, 3u);
    EXPECT_EQ(r.rungs(), 3u);
}

TEST_F(NatRegistry, ACrowdFillingTheTableDoesNotLockANewcomerOut) {
    // 157 sources with 64 rungs each would fill the 10,000 rungs at once; the shares shrink as
    // the table fills, and once a larger crowd has filled it a newcomer's rungs take the
    // places of the oldest rungs of the sources holding the most.
    for (const int crowd : {157, 700}) {
        SCOPED_TRACE(crowd);
        NatLifetimeRegistry r{{.rate = {.per_second = 1, .burst = 1000}}};
        for (int s = 0; s < crowd; ++s) {
            const auto ip = platform::IpAddress::v4_of(10, 1, static_cast<std::uint8_t>(s >> 8),
                                                       static_cast<std::uint8_t>(s));
            for (int i = 0; i < 64; ++i) {
                r.on_datagram(from(ip, 40001, bind_text("flood" + std::to_string(s * 100 + 100000 + i))), t0);
            }
        }
        EXPECT_EQ(r.rungs() == 10000u, crowd == 700);
        // The ladder's 13 rungs, each bound and asked for.
        for (int i = 0; i < 13; ++i) {
            const std::string t = "ladder00000000" + std::to_string(10 + i);
            const auto bound = r.on_datagram(from(public_ip, 40001 + i, bind_text(t)), t0 + 1s);
            ASSERT_EQ(bound.size(), 1u) << i;
            const auto asked = r.on_datagram(from(public_ip, 41000, ask_text(t)), t0 + 2s);
            ASSERT_EQ(asked.size(), 2u) << i;
            EXPECT_EQ(asked[0].bytes, "NATLIFE ALIVE " + t);
        }
        EXPECT_LE(r.rungs(), 10000u);
        // Expiry goes oldest first, the newcomer's rungs last.
        r.prune(t0 + 180s + 500ms);
        EXPECT_EQ(r.rungs(), 13u);
    }
}

TEST_F(NatRegistry, RungsAreForgottenAfterTheirLifeAndASimulatedRouterForgetsIdleOnes) {
    bind();
    registry.prune(t0 + 181s);
    EXPECT_EQ(registry.rungs(), 0u);

    NatLifetimeRegistry forgetful{{.forget_after = 12s}};
    forgetful.on_datagram(from(public_ip, 40001, bind_text()), t0);
    const auto early = forgetful.on_datagram(from(public_ip, 40999, ask_text()), t0 + 10s);
    ASSERT_EQ(early.size(), 2u);
    const auto late = forgetful.on_datagram(from(public_ip, 40999, ask_text()), t0 + 13s);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].bytes, "NATLIFE ASKED " + token);
}

}  // namespace
