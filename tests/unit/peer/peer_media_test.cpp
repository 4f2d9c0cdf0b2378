// The test peer's media service: cookies bound to the source, answers exactly as long as their
// requests, the peer's fields and its own stream, and the limits per source and overall.
#include <gtest/gtest.h>

#include "peer/media_reflector.hpp"
#include "peer/responder.hpp"
#include "peer/media_answer.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace {

namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;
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

enum class Kind { open, media, close };

// An open request (seq: its nonce), a media packet (seq: the agent sequence, `size` bytes) or
// a close request (seq: packets sent, of 160 payload octets each).
std::string request(Kind kind, std::uint32_t seq, const rtp::Cookie& cookie = {}, std::size_t size = 172) {
    switch (kind) {
    case Kind::open:
        return rtcp::encode(rtcp::Open{.ssrc = 0x11111111, .nonce = seq, .first_sequence = 500, .first_timestamp = 9000,
                                       .agent_sent_ns = 1000},
                            rtcp::agent_cname);
    case Kind::close:
        return rtcp::encode(rtcp::Close{.ssrc = 0x11111111, .packets = seq, .octets = seq * 160, .cookie = cookie,
                                        .sent = seq, .agent_sent_ns = 1000 + seq},
                            rtcp::agent_cname);
    case Kind::media: break;
    }
    rtp::Probe p;
    p.rtp = {.marker = seq == 0, .sequence = static_cast<std::uint16_t>(500 + seq), .timestamp = 9000 + 160 * seq,
             .ssrc = 0x11111111};
    p.cookie = cookie;
    p.agent_seq = seq;
    p.agent_sent_ns = 1000 + seq;
    return rtp::encode(p, size);
}

template <typename T>
T control(const std::optional<std::string>& answer) {
    EXPECT_TRUE(answer);
    if (!answer) return {};
    const auto c = rtcp::decode(*answer);
    EXPECT_TRUE(c && std::holds_alternative<T>(*c));
    return c && std::holds_alternative<T>(*c) ? std::get<T>(*c) : T{};
}

rtp::Cookie open(MediaReflector& peer, const platform::SocketAddress& from, Clock::time_point t) {
    return control<rtcp::Open>(peer.on_datagram(request(Kind::open, 77), from, t)).cookie;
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

    EXPECT_EQ(peer.on_datagram(request(Kind::media, 0), agent, t), std::nullopt);  // no cookie
    EXPECT_EQ(peer.on_datagram(request(Kind::media, 0, cookie), spoofed_port, t), std::nullopt);
    EXPECT_EQ(peer.on_datagram(request(Kind::media, 0, cookie), spoofed_ip, t), std::nullopt);
    EXPECT_EQ(peer.on_datagram(request(Kind::close, 0, cookie), spoofed_ip, t), std::nullopt);
    EXPECT_TRUE(peer.on_datagram(request(Kind::media, 0, cookie), agent, t));
    // 65 s after its issue second a cookie is void, also for a session already started.
    EXPECT_TRUE(peer.on_datagram(request(Kind::media, 1, cookie), agent, t + 64s));
    EXPECT_EQ(peer.on_datagram(request(Kind::media, 2, cookie), agent, t + 67s), std::nullopt);
    EXPECT_EQ(peer.counts().cookie, 5u);
    EXPECT_EQ(peer.counts().answered, 2u);
}

TEST(PeerMedia, AnswersAreExactlyAsLongAsTheirRequests) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    const rtp::Cookie cookie = open(peer, agent, t);
    EXPECT_EQ(peer.on_datagram(request(Kind::open, 1), agent, t)->size(), rtcp::open_size);
    std::uint32_t seq = 0;
    for (std::size_t size : {std::size_t{64}, std::size_t{172}, std::size_t{1200}}) {
        const std::string media = request(Kind::media, seq++, cookie, size);
        const auto answer = peer.on_datagram(media, agent, t);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->size(), size);
        EXPECT_EQ(answer->substr(64), media.substr(64));
    }
    EXPECT_EQ(peer.on_datagram(request(Kind::close, seq, cookie), agent, t)->size(), rtcp::close_size);
    std::string renamed = request(Kind::open, 1);
    renamed[39] = 'x';  // "TTox"
    std::string as_media = request(Kind::media, 9, cookie, 72);
    as_media[1] = static_cast<char>(201);  // RTCP by its type, but not a test packet
    for (const std::string& bad : {request(Kind::media, 9, cookie, 64).substr(0, 63),
                                   request(Kind::media, 9, cookie, 1200) + "x",
                                   request(Kind::open, 1).substr(0, 71), request(Kind::close, 1, cookie) + "xxxx",
                                   renamed, as_media, std::string("INVITE sip:x SIP/2.0\r\n"), std::string()}) {
        EXPECT_EQ(peer.on_datagram(bad, agent, t), std::nullopt);
    }
    EXPECT_EQ(peer.counts().invalid, 8u);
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
        const auto answer = peer.on_datagram(request(Kind::media, s.seq, cookie), agent, t + 10ms);
        ASSERT_TRUE(answer);
        const rtp::Packet p = *rtp::decode(*answer);
        EXPECT_EQ(p.reflection.peer_seq, s.peer_seq) << s.seq;
        EXPECT_EQ(p.reflection.peer_count, s.count);
        EXPECT_EQ(p.reflection.peer_map, s.map) << s.seq;
        EXPECT_EQ(p.probe.agent_seq, s.seq);
        EXPECT_EQ(p.probe.agent_sent_ns, 1000u + s.seq);
        EXPECT_EQ(p.reflection.peer_received_ns,
                  static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 (t + 10ms).time_since_epoch()).count()));
    }
    // The close answer: answers sent, packets received, and the map before "41 sent".
    const auto r = control<rtcp::Close>(peer.on_datagram(request(Kind::close, 41, cookie), agent, t + 20ms));
    EXPECT_EQ(r.peer_answered, 6u);
    EXPECT_EQ(r.peer_received, 6u);
    EXPECT_EQ(r.peer_map, 0b1u);  // 40 arrived, 39 .. 9 did not
    EXPECT_EQ(r.sent, 41u);
    EXPECT_EQ(r.agent_sent_ns, 1041u);
    // A close for a session the peer no longer has: totals of nought.
    const platform::SocketAddress later{agent.ip, 40009};
    const rtp::Cookie fresh = open(peer, later, t);
    const auto none = control<rtcp::Close>(peer.on_datagram(request(Kind::close, 10, fresh), later, t));
    EXPECT_EQ(none.peer_received, 0u);
    EXPECT_EQ(none.peer_answered, 0u);
    EXPECT_EQ(peer.sessions(), 1u);
}

TEST(PeerMedia, TheAnswersAreAStreamOfThePeersOwn) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    // The open answer: the request's fields echoed, from the peer's SSRC, with the cookie.
    const auto opened = control<rtcp::Open>(peer.on_datagram(request(Kind::open, 77), agent, t));
    EXPECT_EQ(opened.nonce, 77u);
    EXPECT_EQ(opened.first_sequence, 500u);
    EXPECT_EQ(opened.first_timestamp, 9000u);
    EXPECT_EQ(opened.agent_sent_ns, 1000u);
    const testpeer::PeerStream stream = testpeer::peer_stream(opened.cookie);
    EXPECT_EQ(opened.ssrc, stream.ssrc);
    EXPECT_NE(opened.ssrc, 0x11111111u);
    // Media answers: one SSRC, sequence first + 0, 1, 2 whatever the agent's sequence and
    // arrival order, the marker on the first, and timestamps of the peer's 8 kHz clock at
    // each answer (the test's own clock runs during the calls, so at least the steps of the
    // arrival times).
    std::vector<rtp::Header> headers;
    for (std::uint32_t seq : {0u, 2u, 1u}) {
        const auto answer = peer.on_datagram(request(Kind::media, seq, opened.cookie), agent, t + seq * 20ms);
        ASSERT_TRUE(answer);
        headers.push_back(rtp::decode(*answer)->probe.rtp);
        EXPECT_EQ(static_cast<unsigned char>((*answer)[0]), 0x80);
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(headers[i].ssrc, stream.ssrc);
        EXPECT_EQ(headers[i].sequence, static_cast<std::uint16_t>(stream.first_sequence + i));
        EXPECT_EQ(headers[i].marker, i == 0);
        if (i > 0) {
            EXPECT_LT(headers[i].timestamp - headers[i - 1].timestamp, 8000u * 5);  // in order, within 5 s
        }
    }
    const std::uint32_t issued = testpeer::cookie_issued(opened.cookie);
    const Clock::time_point issue{std::chrono::seconds(issued)};
    EXPECT_EQ(testpeer::peer_timestamp(opened.cookie, issued, issue + 20ms) - testpeer::peer_timestamp(opened.cookie, issued, issue),
              160u);
    EXPECT_EQ(testpeer::peer_timestamp(opened.cookie, issued, issue + 1s), stream.first_timestamp + 8000);
    // The close answer: the peer's sender report of its 3 answers (160 payload octets each, as
    // the agent's report tells), its totals, and BYE, all from its SSRC.
    const auto closed = control<rtcp::Close>(peer.on_datagram(request(Kind::close, 3, opened.cookie), agent, t + 100ms));
    EXPECT_EQ(closed.ssrc, stream.ssrc);
    EXPECT_EQ(closed.packets, 3u);
    EXPECT_EQ(closed.octets, 480u);
    EXPECT_EQ(closed.peer_answered, 3u);
    EXPECT_EQ(closed.peer_received, 3u);
    EXPECT_EQ(closed.peer_map, 0b111u);
    EXPECT_EQ(closed.cookie, opened.cookie);
    // Another session has another stream.
    const platform::SocketAddress other{agent.ip, 40001};
    EXPECT_NE(testpeer::peer_stream(open(peer, other, t)).ssrc, stream.ssrc);
}

TEST(PeerMedia, TwoSessionsPerSourceAddressUntilOneEnds) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    const auto start = [&](std::uint16_t port, Clock::time_point at) {
        const platform::SocketAddress from{agent.ip, port};
        return peer.on_datagram(request(Kind::media, 0, open(peer, from, at)), from, at).has_value();
    };
    EXPECT_TRUE(start(40000, t));
    EXPECT_TRUE(start(40001, t));
    EXPECT_FALSE(start(40002, t));
    EXPECT_EQ(peer.counts().session_limit, 1u);
    // Another address has sessions of its own.
    const platform::SocketAddress neighbour{platform::IpAddress::v4_of(192, 0, 2, 99), 40002};
    EXPECT_TRUE(peer.on_datagram(request(Kind::media, 0, open(peer, neighbour, t)), neighbour, t));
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
        return peer.on_datagram(request(Kind::media, 0, open(peer, from, t)), from, t).has_value();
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
        EXPECT_TRUE(peer.on_datagram(request(Kind::media, 0, cookie), newcomer, t));
        EXPECT_TRUE(peer.on_datagram(request(Kind::close, 1, cookie), newcomer, t));
    }
}

TEST(PeerMedia, AnIpv6Slash64IsOneSourceForSessionsAndRate) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    const auto at = [](const char* ip) { return platform::SocketAddress{*platform::parse_ip(ip), 40000}; };
    const auto start = [&](const platform::SocketAddress& from) {
        return peer.on_datagram(request(Kind::media, 0, open(peer, from, t)), from, t).has_value();
    };
    EXPECT_TRUE(start(at("2001:db8:1:1::1")));
    EXPECT_TRUE(start(at("2001:db8:1:1::2")));
    EXPECT_FALSE(start(at("2001:db8:1:1:ffff::3")));
    EXPECT_TRUE(start(at("2001:db8:1:2::1")));  // the next /64
    // 120 packets a second for the whole /64.
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string ip = "2001:db8:1:3::" + std::to_string(i + 1);
        answered += peer.on_datagram(request(Kind::open, 0), at(ip.c_str()), t).has_value();
    }
    EXPECT_EQ(answered, 120);
}

TEST(PeerMedia, PacketsPerSourceAndTheGlobalCap) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    const rtp::Cookie cookie = open(peer, agent, t);  // one token
    int answered = 0;
    for (std::uint32_t i = 0; i < 200; ++i) answered += peer.on_datagram(request(Kind::media, i, cookie), agent, t).has_value();
    EXPECT_EQ(answered, 119);  // 120 a second, the open request included
    EXPECT_EQ(peer.counts().rate_limit, 81u);
    EXPECT_TRUE(peer.on_datagram(request(Kind::media, 300, cookie), agent, t + 10ms));  // 1.2 tokens later

    // The cap: 40 a second (a bucket of 10) for the sessions' answers, and 4 (a bucket of 1)
    // for opens apart. A flood of opens from forged sources spends only its own budget.
    auto capped_settings = settings();
    capped_settings.packets_total = 40;
    MediaReflector capped(capped_settings);
    const rtp::Cookie held = open(capped, agent, t);
    int opened = 0;
    for (std::uint8_t i = 1; i <= 50; ++i) {
        const platform::SocketAddress from{platform::IpAddress::v4_of(192, 0, 2, i), 40000};
        opened += capped.on_datagram(request(Kind::open, 0), from, t).has_value();
    }
    EXPECT_EQ(opened, 0);
    int streamed = 0;
    for (std::uint32_t i = 0; i < 12; ++i) {
        streamed += capped.on_datagram(request(Kind::media, i, held), agent, t).has_value();
    }
    EXPECT_EQ(streamed, 10);
    EXPECT_EQ(capped.counts().cap, 52u);
    EXPECT_EQ(testpeer::media_counts_text(capped.counts()),
              "media: opened 1, sessions 1, answered 10, dropped 52 (invalid 0, cookie 0, sessions 0, rate limit 0, cap 52)");
    // Media without a valid cookie spends nothing of the cap either.
    const platform::SocketAddress forged{platform::IpAddress::v4_of(192, 0, 2, 77), 40000};
    EXPECT_FALSE(capped.on_datagram(request(Kind::media, 0, held), forged, t + 1s));
    EXPECT_EQ(capped.counts().cookie, 1u);
    EXPECT_TRUE(capped.on_datagram(request(Kind::media, 20, held), agent, t + 100ms));
}

TEST(PeerMedia, TheResponderHandsTheMediaPortToTheServiceAndCountsIt) {
    testpeer::ResponderSettings s;
    s.media = settings();
    testpeer::Responder responder(s);
    const Clock::time_point t = Clock::now();
    const auto answer = responder.on_datagram(5004, request(Kind::open, 5), agent, t);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), rtcp::open_size);
    EXPECT_EQ(responder.on_datagram(5004, "x", agent, t), std::nullopt);
    EXPECT_EQ(responder.on_datagram(15000, "echo", agent, t), "echo");
    EXPECT_EQ(testpeer::counts_text(responder.counts()),
              "answered 1, refused 0 (rate limit 0, too large 0), silent 0, ignored 0; media: opened 1, sessions 0, "
              "answered 0, dropped 1 (invalid 1, cookie 0, sessions 0, rate limit 0, cap 0)");
}

}  // namespace
