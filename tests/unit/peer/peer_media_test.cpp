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

TEST(PeerMedia, PacketsPerSourceAndTheGlobalCap) {
    MediaReflector peer(settings());
    const Clock::time_point t = Clock::now();
    const rtp::Cookie cookie = open(peer, agent, t);  // one token
    int answered = 0;
    for (std::uint32_t i = 0; i < 200; ++i) answered += peer.on_datagram(request(Kind::media, i, cookie), agent, t).has_value();
    EXPECT_EQ(answered, 119);  // 120 a second, the open request included
    EXPECT_EQ(peer.counts().rate_limit, 81u);
    EXPECT_TRUE(peer.on_datagram(request(Kind::media, 300, cookie), agent, t + 10ms));  // 1.2 tokens later

    auto capped_settings = settings();
    capped_settings.packets_total = 8;  // bucket of 2
    MediaReflector capped(capped_settings);
    int passed = 0;
    for (std::uint8_t i = 1; i <= 5; ++i) {
        const platform::SocketAddress from{platform::IpAddress::v4_of(192, 0, 2, i), 40000};
        passed += capped.on_datagram(request(Kind::open, 0), from, t).has_value();
    }
    EXPECT_EQ(passed, 2);
    EXPECT_EQ(capped.counts().cap, 3u);
    EXPECT_EQ(testpeer::media_counts_text(capped.counts()),
              "media: opened 2, sessions 0, answered 0, dropped 3 (invalid 0, cookie 0, sessions 0, rate limit 0, cap 3)");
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
              "answered 1, refused 0 (rate limit 0, too large 0), silent 0; media: opened 1, sessions 0, "
              "answered 0, dropped 1 (invalid 1, cookie 0, sessions 0, rate limit 0, cap 0)");
}

}  // namespace
