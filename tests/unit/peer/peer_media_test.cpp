// The test peer's media service: cookies bound to the source, answers exactly as long as their
// requests, the peer's fields, and the limits per source and overall.
#include <gtest/gtest.h>

#include "peer/media_reflector.hpp"
#include "peer/responder.hpp"
#include "wire/rtp_packet.hpp"

namespace {

namespace rtp = testtool::rtp;
using namespace std::chrono_literals;
using testpeer::Clock;
using testpeer::MediaReflector;

const platform::SocketAddress agent{platform::IpAddress::v4_of(192, 0, 2, 10), 40000};

testpeer::MediaSettings settings() {
    testpeer::MediaSettings s;
    s.port = 5004;
    s.secret.fill(0x42);
    return s;
}

std::string request(rtp::Kind kind, std::uint32_t seq, const rtp::Cookie& cookie = {},
                    std::size_t size = 172) {
    rtp::Probe p;
    p.kind = kind;
    p.cookie = cookie;
    p.agent_seq = seq;
    p.agent_sent_ns = 1000 + seq;
    return rtp::encode(p, size);
}

rtp::Cookie open(MediaReflector& peer, const platform::SocketAddress& from, Clock::time_point t) {
    const auto answer = peer.on_datagram(request(rtp::Kind::open, 77), from, t);
    EXPECT_TRUE(answer);
    return answer ? rtp::decode(*answer)->probe.cookie : rtp::Cookie{};
}

TEST(PeerMedia, CookieIsBoundToTheSourceAddressAndPort) {
    const auto s = settings();
    const platform::SocketAddress other_port{agent.ip, 40001};
    const platform::SocketAddress other_ip{platform::IpAddress::v4_of(192, 0, 2, 11), 40000};
    platform::SocketAddress v6 = agent;
    v6.ip.v6 = true;
    const auto cookie = testpeer::make_cookie(s.secret, agent, 1234);
    EXPECT_EQ(testpeer::cookie_issued(cookie), 1234u);
    EXPECT_TRUE(testpeer::cookie_valid(s.secret, cookie, agent));
    EXPECT_FALSE(testpeer::cookie_valid(s.secret, cookie, other_port));
    EXPECT_FALSE(testpeer::cookie_valid(s.secret, cookie, other_ip));
    EXPECT_FALSE(testpeer::cookie_valid(s.secret, cookie, v6));
    auto other_secret = s.secret;
    other_secret[31] ^= 1;
    EXPECT_FALSE(testpeer::cookie_valid(other_secret, cookie, agent));
    for (std::size_t i = 0; i < rtp::cookie_size; ++i) {
        auto changed = cookie;
        changed[i] ^= 0x01;  // the issue second is under the MAC too
        EXPECT_FALSE(testpeer::cookie_valid(s.secret, changed, agent)) << i;
    }
    const auto a = testpeer::random_media_secret();
    const auto b = testpeer::random_media_secret();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b);
}

TEST(PeerMedia, OnlyACookieFromTheSameSourceGetsAnswers) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    const rtp::Cookie cookie = open(peer, agent, t);
    const platform::SocketAddress spoofed_port{agent.ip, 40001};
    const platform::SocketAddress spoofed_ip{platform::IpAddress::v4_of(203, 0, 113, 5), 40000};

    EXPECT_EQ(peer.on_datagram(request(rtp::Kind::media, 0), agent, t), std::nullopt);  // no cookie
    EXPECT_EQ(peer.on_datagram(request(rtp::Kind::media, 0, cookie), spoofed_port, t), std::nullopt);
    EXPECT_EQ(peer.on_datagram(request(rtp::Kind::media, 0, cookie), spoofed_ip, t), std::nullopt);
    EXPECT_EQ(peer.on_datagram(request(rtp::Kind::close, 0, cookie), spoofed_ip, t), std::nullopt);
    EXPECT_TRUE(peer.on_datagram(request(rtp::Kind::media, 0, cookie), agent, t));
    // 65 s after its issue second a cookie is void, also for a session already started.
    EXPECT_TRUE(peer.on_datagram(request(rtp::Kind::media, 1, cookie), agent, t + 64s));
    EXPECT_EQ(peer.on_datagram(request(rtp::Kind::media, 2, cookie), agent, t + 67s), std::nullopt);
    EXPECT_EQ(peer.counts().cookie, 5u);
    EXPECT_EQ(peer.counts().answered, 2u);
}

TEST(PeerMedia, AnswersAreExactlyAsLongAsTheirRequests) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    const rtp::Cookie cookie = open(peer, agent, t);
    std::uint32_t seq = 0;
    for (std::size_t size : {std::size_t{64}, std::size_t{172}, std::size_t{1200}}) {
        const std::string open_request = request(rtp::Kind::open, 1, {}, size);
        EXPECT_EQ(peer.on_datagram(open_request, agent, t)->size(), size);
        const std::string media = request(rtp::Kind::media, seq++, cookie, size);
        const auto answer = peer.on_datagram(media, agent, t);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->size(), size);
        EXPECT_EQ(answer->substr(64), media.substr(64));
    }
    for (const std::string& bad : {request(rtp::Kind::media, 9, cookie, 64).substr(0, 63),
                                   request(rtp::Kind::media, 9, cookie, 1200) + "x",
                                   std::string("INVITE sip:x SIP/2.0\r\n"), std::string()}) {
        EXPECT_EQ(peer.on_datagram(bad, agent, t), std::nullopt);
    }
    EXPECT_EQ(peer.counts().invalid, 4u);
}

TEST(PeerMedia, ThePeersSequenceCountAndMap) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    const rtp::Cookie cookie = open(peer, agent, t);
    // Arrivals: 0, 1, 3, 3 again, 2 late, then 40 (past the map's 32 bits).
    const struct {
        std::uint32_t seq;
        std::uint32_t peer_seq, count, map;
    } steps[] = {
        {0, 0, 1, 0b0},
        {1, 1, 2, 0b1},       // 0 arrived
        {3, 2, 3, 0b110},     // 2 missing, 1 and 0 arrived
        {3, 3, 4, 0b110},     // a duplicate gets an answer of its own
        {2, 4, 5, 0b11},      // 2 late: 1 and 0 before it
        {40, 5, 6, 0},        // 39..8 never arrived
    };
    for (const auto& s : steps) {
        const auto answer = peer.on_datagram(request(rtp::Kind::media, s.seq, cookie), agent, t + 10ms);
        ASSERT_TRUE(answer);
        const rtp::Packet p = *rtp::decode(*answer);
        EXPECT_EQ(p.reflection.peer_seq, s.peer_seq) << s.seq;
        EXPECT_EQ(p.probe.rtp.sequence, s.peer_seq);
        EXPECT_EQ(p.reflection.peer_count, s.count);
        EXPECT_EQ(p.reflection.peer_map, s.map) << s.seq;
        EXPECT_EQ(p.probe.agent_seq, s.seq);
        EXPECT_EQ(p.probe.agent_sent_ns, 1000u + s.seq);
        EXPECT_EQ(p.reflection.peer_received_ns,
                  static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 (t + 10ms).time_since_epoch()).count()));
    }
    // The close answer: answers sent, packets received, and the map before "41 sent".
    const auto closed = peer.on_datagram(request(rtp::Kind::close, 41, cookie), agent, t + 20ms);
    ASSERT_TRUE(closed);
    const rtp::Reflection r = rtp::decode(*closed)->reflection;
    EXPECT_EQ(r.peer_seq, 6u);
    EXPECT_EQ(r.peer_count, 6u);
    EXPECT_EQ(r.peer_map, 0b1u);  // 40 arrived, 39 .. 9 did not
    // A close for a session the peer no longer has: totals of nought.
    const platform::SocketAddress later{agent.ip, 40009};
    const rtp::Cookie fresh = open(peer, later, t);
    const auto none = peer.on_datagram(request(rtp::Kind::close, 10, fresh), later, t);
    ASSERT_TRUE(none);
    EXPECT_EQ(rtp::decode(*none)->reflection.peer_count, 0u);
    EXPECT_EQ(peer.sessions(), 1u);
}

TEST(PeerMedia, TwoSessionsPerSourceAddressUntilOneEnds) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    const auto start = [&](std::uint16_t port, Clock::time_point at) {
        const platform::SocketAddress from{agent.ip, port};
        return peer.on_datagram(request(rtp::Kind::media, 0, open(peer, from, at)), from, at).has_value();
    };
    EXPECT_TRUE(start(40000, t));
    EXPECT_TRUE(start(40001, t));
    EXPECT_FALSE(start(40002, t));
    EXPECT_EQ(peer.counts().session_limit, 1u);
    // Another address has sessions of its own.
    const platform::SocketAddress neighbour{platform::IpAddress::v4_of(192, 0, 2, 99), 40002};
    EXPECT_TRUE(peer.on_datagram(request(rtp::Kind::media, 0, open(peer, neighbour, t)), neighbour, t));
    // Idle for more than 5 s, the first two end.
    EXPECT_TRUE(start(40002, t + 6s));
    EXPECT_EQ(peer.sessions(), 1u);
    EXPECT_EQ(peer.counts().sessions, 4u);
}

TEST(PeerMedia, ACrowdOfRealAddressesDoesNotLockANewcomerOut) {
    // 5,200 addresses with two sessions each would fill the 10,000; the shares shrink as the
    // table fills, and once it is full a newcomer takes the place of the oldest session of a
    // source holding the most.
    auto s = settings();
    s.packets_total = 1e6;
    MediaReflector peer(s);
    const Clock::time_point t = Clock::now();
    const auto start = [&](const platform::SocketAddress& from) {
        return peer.on_datagram(request(rtp::Kind::media, 0, open(peer, from, t)), from, t).has_value();
    };
    for (int i = 0; i < 5200; ++i) {
        const auto ip = platform::IpAddress::v4_of(10, 2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
        start({ip, 40000});
        start({ip, 40001});
    }
    EXPECT_LE(peer.sessions(), 10000u);
    for (std::uint8_t n = 200; n < 203; ++n) {
        SCOPED_TRACE(n);
        const platform::SocketAddress newcomer{platform::IpAddress::v4_of(192, 0, 2, n), 41000};
        const rtp::Cookie cookie = open(peer, newcomer, t);
        EXPECT_TRUE(peer.on_datagram(request(rtp::Kind::media, 0, cookie), newcomer, t));
        EXPECT_TRUE(peer.on_datagram(request(rtp::Kind::close, 1, cookie), newcomer, t));
    }
}

TEST(PeerMedia, AnIpv6Slash64IsOneSourceForSessionsAndRate) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    const auto at = [](const char* ip) { return platform::SocketAddress{*platform::parse_ip(ip), 40000}; };
    const auto start = [&](const platform::SocketAddress& from) {
        return peer.on_datagram(request(rtp::Kind::media, 0, open(peer, from, t)), from, t).has_value();
    };
    EXPECT_TRUE(start(at("2001:db8:1:1::1")));
    EXPECT_TRUE(start(at("2001:db8:1:1::2")));
    EXPECT_FALSE(start(at("2001:db8:1:1:ffff::3")));
    EXPECT_TRUE(start(at("2001:db8:1:2::1")));  // the next /64
    // 120 packets a second for the whole /64.
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string ip = "2001:db8:1:3::" + std::to_string(i + 1);
        answered += peer.on_datagram(request(rtp::Kind::open, 0), at(ip.c_str()), t).has_value();
    }
    EXPECT_EQ(answered, 120);
}

TEST(PeerMedia, PacketsPerSourceAndTheGlobalCap) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    const rtp::Cookie cookie = open(peer, agent, t);  // one token
    int answered = 0;
    for (std::uint32_t i = 0; i < 200; ++i) answered += peer.on_datagram(request(rtp::Kind::media, i, cookie), agent, t).has_value();
    EXPECT_EQ(answered, 119);  // 120 a second, the open request included
    EXPECT_EQ(peer.counts().rate_limit, 81u);
    EXPECT_TRUE(peer.on_datagram(request(rtp::Kind::media, 300, cookie), agent, t + 10ms));  // 1.2 tokens later

    // The cap: 40 a second (a bucket of 10) for the sessions' answers, and 4 (a bucket of 1)
    // for opens apart. A flood of opens from forged sources spends only its own budget.
    auto capped_settings = settings();
    capped_settings.packets_total = 40;
    MediaReflector capped(capped_settings);
    const rtp::Cookie held = open(capped, agent, t);
    int opened = 0;
    for (std::uint8_t i = 1; i <= 50; ++i) {
        const platform::SocketAddress from{platform::IpAddress::v4_of(192, 0, 2, i), 40000};
        opened += capped.on_datagram(request(rtp::Kind::open, 0), from, t).has_value();
    }
    EXPECT_EQ(opened, 0);
    int streamed = 0;
    for (std::uint32_t i = 0; i < 12; ++i) {
        streamed += capped.on_datagram(request(rtp::Kind::media, i, held), agent, t).has_value();
    }
    EXPECT_EQ(streamed, 10);
    EXPECT_EQ(capped.counts().cap, 52u);
    EXPECT_EQ(testpeer::media_counts_text(capped.counts()),
              "media: opened 1, sessions 1, answered 10, dropped 52 (invalid 0, cookie 0, sessions 0, rate limit 0, cap 52)");
    // Media without a valid cookie spends nothing of the cap either.
    const platform::SocketAddress forged{platform::IpAddress::v4_of(192, 0, 2, 77), 40000};
    EXPECT_FALSE(capped.on_datagram(request(rtp::Kind::media, 0, held), forged, t + 1s));
    EXPECT_EQ(capped.counts().cookie, 1u);
    EXPECT_TRUE(capped.on_datagram(request(rtp::Kind::media, 20, held), agent, t + 100ms));
}

TEST(PeerMedia, TheResponderHandsTheMediaPortToTheServiceAndCountsIt) {
    testpeer::ResponderSettings s;
    s.media = settings();
    testpeer::Responder responder(s);
    const Clock::time_point t = Clock::now();
    const auto answer = responder.on_datagram(5004, request(rtp::Kind::open, 5), agent, t);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), 172u);
    EXPECT_EQ(responder.on_datagram(5004, "x", agent, t), std::nullopt);
    EXPECT_EQ(responder.on_datagram(15000, "echo", agent, t), "echo");
    EXPECT_EQ(testpeer::counts_text(responder.counts()),
              "answered 1, refused 0 (rate limit 0, too large 0), silent 0, ignored 0; media: opened 1, sessions 0, "
              "answered 0, dropped 1 (invalid 1, cookie 0, sessions 0, rate limit 0, cap 0)");
}

}  // namespace
