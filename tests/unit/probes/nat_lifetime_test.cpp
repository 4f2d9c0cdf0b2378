// The NAT lifetime probe's rules: when the ladder is done, what it says, its messages and
// its document.
#include <gtest/gtest.h>

#include "testtool/probes/nat_lifetime_ladder.hpp"
#include "testtool/probes/nat_lifetime_messages.hpp"
#include "testtool/probes/nat_lifetime_result.hpp"

namespace {

using testtool::RungResult;

// Builds a ladder from pairs of idle seconds and whether the mapping was still alive. Each rung
// gets the same mapped port, so the cases differ only in those two values.
std::vector<RungResult> ladder(std::initializer_list<std::pair<int, bool>> rungs) {
    std::vector<RungResult> out;
    for (auto [idle, alive] : rungs) out.push_back({idle, alive, 40000});
    return out;
}

// The ladder is done once its last two rungs are both dead; dead rungs with a live one between
// them do not end it. The lifetime lies between the last live rung before the first dead one and
// that dead one. A minimum of 0 means no rung lived before it, and a maximum of 0 means none has
// died.
TEST(NatLifetimeLadder, LifetimeAndWhenToStop) {
    struct Case {
        const char* name;
        std::vector<RungResult> ladder;
        bool done;
        int min, max, keepalive;
    };
    // The keep-alive is half the minimum, rounded down and capped at 30: 25 gives 12, 5 gives 2,
    // and 75 gives 37, which the cap lowers to 30. With a minimum of 0 no interval is suggested.
    const Case cases[] = {
        {"nothing yet", {}, false, 0, 0, 0},
        {"first rung dead", ladder({{5, false}}), false, 0, 5, 0},
        {"two dead at the start", ladder({{5, false}, {10, false}}), true, 0, 5, 0},
        {"25 to 30", ladder({{5, true}, {10, true}, {15, true}, {20, true}, {25, true}, {30, false}, {40, false}}),
         true, 25, 30, 12},
        {"one dead between alive ones counts from the first dead",
         ladder({{5, true}, {10, false}, {15, true}, {20, false}}), false, 5, 10, 2},
        {"all alive: at most 30 s", ladder({{60, true}, {75, true}, {90, true}, {105, true}, {120, true}}),
         false, 120, 0, 30},
        {"keep-alive capped at 30", ladder({{60, true}, {75, true}, {90, false}, {105, false}}), true, 75, 90, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testtool::ladder_done(c.ladder), c.done);
        const testtool::Lifetime l = testtool::lifetime_of(c.ladder);
        EXPECT_EQ(l.min_s, c.min);
        EXPECT_EQ(l.max_s, c.max);
        EXPECT_EQ(l.suggested_keepalive_s, c.keepalive);
    }
}

// An answer shorter than its request means the peer never sends back more than it was sent. The
// fixed sizes hold for this 16-character token.
TEST(NatLifetimeMessages, RequestsArePaddedSoThatEveryAnswerIsShorter) {
    const std::string token = "abcdefghABCDEFGH";
    const std::string bind = testtool::nat_bind(token);
    const std::string ask = testtool::nat_ask(token);
    // The dash after the token begins the filler, and the space before it keeps the token a
    // separate word.
    EXPECT_EQ(bind.rfind("NATLIFE BIND abcdefghABCDEFGH -", 0), 0u);
    EXPECT_EQ(bind.size(), 96u);
    EXPECT_EQ(ask.rfind("NATLIFE ASK abcdefghABCDEFGH -", 0), 0u);
    EXPECT_EQ(ask.size(), 64u);
    // This stands for a long BOUND answer: an IPv6 address in brackets and a five-digit port. It
    // comes to 77 bytes, against 96 for the request.
    EXPECT_LT(("NATLIFE BOUND " + token + " [2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff]:65535").size(), bind.size());
    EXPECT_LT(testtool::nat_alive(token).size(), ask.size());
}

TEST(NatLifetimeMessages, AnswersForTheToken) {
    const std::string t = "abcdefghABCDEFGH";
    struct Case {
        std::string datagram;
        std::optional<std::uint16_t> port;
    };
    // The token must follow the keyword directly, and the port must be all digits from 1 to 65535.
    // So 0, 65536 and 4x are refused rather than wrapped or cut, and the bracketed address shows
    // that its own colons are not taken for the port separator.
    const Case cases[] = {
        {"NATLIFE BOUND " + t + " 198.51.100.1:40001", 40001},
        {"NATLIFE BOUND " + t + " [2001:db8::1]:1024", 1024},
        {"NATLIFE BOUND other " + t + " 198.51.100.1:40001", std::nullopt},
        {"NATLIFE BOUND " + t + " 198.51.100.1:0", std::nullopt},
        {"NATLIFE BOUND " + t + " 198.51.100.1:65536", std::nullopt},
        {"NATLIFE BOUND " + t + " 198.51.100.1:4x", std::nullopt},
        {"NATLIFE BOUND " + t + " ", std::nullopt},
        {"NATLIFE ALIVE " + t, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(testtool::nat_bound_port(c.datagram, t), c.port) << c.datagram;
    EXPECT_EQ(testtool::nat_ask_reply("NATLIFE ASKED " + t, t), testtool::AskReply::asked);
    EXPECT_EQ(testtool::nat_ask_reply("NATLIFE REFUSED " + t, t), testtool::AskReply::refused);
    // A reply with another token counts as no reply at all, so it can be neither a consent nor a
    // refusal for this one.
    EXPECT_EQ(testtool::nat_ask_reply("NATLIFE ASKED other", t), testtool::AskReply::none);
}

TEST(NatLifetimeResult, DocumentAndProgressLine) {
    testtool::NatLifetimeResult r;
    // The lifetime fields are filled by hand here, because the test covers only how the document
    // is written, not how the values are worked out.
    r.Ladder = {{5, true, 40001}, {10, false, 40002}};
    r.LifetimeMinS = 5;
    r.LifetimeMaxS = 10;
    r.SuggestedKeepaliveS = 2;
    EXPECT_EQ(testtool::to_json(r),
              R"({"Ladder":[{"IdleS":5,"Alive":true,"MappedPort":40001},{"IdleS":10,"Alive":false,"MappedPort":40002}],)"
              R"("LifetimeMinS":5,"LifetimeMaxS":10,"SuggestedKeepaliveS":2,"Error":""})");
    EXPECT_EQ(testtool::to_json(testtool::NatLifetimeResult{.Error = "<x>"}),
              R"({"Ladder":[],"LifetimeMinS":0,"LifetimeMaxS":0,"SuggestedKeepaliveS":0,"Error":"\u003cx\u003e"})");
}

}  // namespace
