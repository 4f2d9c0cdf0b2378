// The running media sessions as the media port's answers show them: from which address, for
// how long, and when they end.
#include <gtest/gtest.h>

#include "peer/media_cookie.hpp"
#include "peer/media_session_board.hpp"
#include "wire/rtcp_packet.hpp"

namespace {

using namespace std::chrono_literals;
namespace rtp = testtool::rtp;
namespace rtcp = testtool::rtcp;
using testpeer::Clock;
using testpeer::MediaSessionBoard;

// The two share a port, so in the checks below only the IP tells them apart.
const platform::SocketAddress alice{platform::IpAddress::v4_of(192, 0, 2, 10), 40000};
const platform::SocketAddress mallory{platform::IpAddress::v4_of(192, 0, 2, 66), 40000};

// Whole seconds, rounded down: a cookie issued at 100.9 s carries 100, so its life can seem to end
// up to a second early. Tests near that limit must leave a second of room.
std::uint32_t seconds_of(Clock::time_point t) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Each test passes times as offsets from t0, so minutes of session life are checked without
// sleeping.
struct Board : ::testing::Test {
    testpeer::MediaSecret secret{};
    // In order: the cookie's life, the longest silence between answers, and the most sessions in
    // all.
    MediaSessionBoard board{65s, 5s, 100};
    Clock::time_point t0 = Clock::now();

    // The source includes its port, so one IP with several ports gets several cookies.
    rtp::Cookie cookie_at(const platform::SocketAddress& source, Clock::time_point issued) {
        return testpeer::make_cookie(secret, source, seconds_of(issued));
    }
    enum class Kind { open, media, close };
    // The peer's answer: an RTCP open or close, or an RTP media answer.
    static std::string answer(Kind kind, const rtp::Cookie& cookie) {
        if (kind == Kind::open) return rtcp::encode(rtcp::Open{.ssrc = 1, .cookie = cookie}, rtcp::peer_cname);
        if (kind == Kind::close) return rtcp::encode(rtcp::Close{.ssrc = 1, .cookie = cookie}, rtcp::peer_cname);
        rtp::Probe p;
        p.cookie = cookie;
        return rtp::encode(p, 172);
    }
};

TEST_F(Board, RunsFromItsAddressWhileAnswersComeUntilItsClose) {
    const rtp::Cookie c = cookie_at(alice, t0);
    EXPECT_FALSE(board.running(c, alice.ip, t0));
    board.note_answer(answer(Kind::open, c), alice, t0);  // an open is no session yet
    EXPECT_FALSE(board.running(c, alice.ip, t0));
    board.note_answer(answer(Kind::media, c), alice, t0);
    EXPECT_TRUE(board.running(c, alice.ip, t0 + 1s));
    EXPECT_FALSE(board.running(c, mallory.ip, t0 + 1s));  // the cookie from another address
    rtp::Cookie other = c;
    // One flipped bit, from the right address and in time: only the cookie can be what fails here.
    other[11] ^= 1;
    EXPECT_FALSE(board.running(other, alice.ip, t0 + 1s));
    EXPECT_FALSE(board.running(c, alice.ip, t0 + 6s));  // no answer for longer than 5 s
    // Silence does not end a session for good; a new media answer brings it back.
    board.note_answer(answer(Kind::media, c), alice, t0 + 6s);
    EXPECT_TRUE(board.running(c, alice.ip, t0 + 7s));
    // The last media answer is only 2 s old at t0 + 8s, within the 5 s, so the close alone ends
    // the session.
    board.note_answer(answer(Kind::close, c), alice, t0 + 8s);
    EXPECT_FALSE(board.running(c, alice.ip, t0 + 8s));
    EXPECT_FALSE(board.check()(c, alice.ip, t0 + 8s));
}

TEST_F(Board, EndsWithTheCookiesLife) {
    const Clock::time_point issued = t0 - 60s;
    const rtp::Cookie c = cookie_at(alice, issued);
    // An answer every second rules out silence as the cause. Issued at t0 - 60s with a life of 65
    // s, the cookie runs out at about t0 + 5s, and the checks sit a second on either side.
    for (int s = 0; s <= 6; ++s) board.note_answer(answer(Kind::media, c), alice, t0 + std::chrono::seconds(s));
    EXPECT_TRUE(board.running(c, alice.ip, t0 + 4s));
    EXPECT_FALSE(board.running(c, alice.ip, t0 + 6s));  // 66 s after its issue
}

TEST_F(Board, KeepsAFewSessionsASourceAndABoundInAll) {
    std::vector<rtp::Cookie> cookies;
    // Six ports on one IP make six sessions of one source; the millisecond steps give them
    // distinct ages, so there is a clear oldest.
    for (int i = 0; i < 6; ++i) {
        platform::SocketAddress from = alice;
        from.port = static_cast<std::uint16_t>(40000 + i);
        cookies.push_back(cookie_at(from, t0));
        board.note_answer(answer(Kind::media, cookies.back()), from, t0 + std::chrono::milliseconds(i));
    }
    int running = 0;
    for (const rtp::Cookie& c : cookies) running += board.running(c, alice.ip, t0 + 1s);
    EXPECT_EQ(running, static_cast<int>(MediaSessionBoard::per_source));
    EXPECT_TRUE(board.running(cookies.back(), alice.ip, t0 + 1s));  // the oldest gave way

    // Unlike a source's own limit, the total evicts nobody for a newcomer: with two sessions held,
    // the third source's media answer starts none.
    MediaSessionBoard small(65s, 5s, 2);
    for (std::uint8_t i = 1; i <= 3; ++i) {
        const platform::SocketAddress from{platform::IpAddress::v4_of(198, 51, 100, i), 1};
        small.note_answer(answer(Kind::media, cookie_at(from, t0)), from, t0);
    }
    const platform::SocketAddress third{platform::IpAddress::v4_of(198, 51, 100, 3), 1};
    EXPECT_FALSE(small.running(cookie_at(third, t0), third.ip, t0));
}

}  // namespace
