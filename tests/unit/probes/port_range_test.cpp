// The port range test's rules: when a port is tried again and when it counts as blocked, how
// blocked ports are named, the verdict and advice, and the document.
#include <gtest/gtest.h>

#include "testtool/probes/port_range_result.hpp"
#include "testtool/probes/port_range_rules.hpp"

namespace {

using namespace std::chrono_literals;
using testtool::PortClock;
using testtool::PortState;
using testtool::PortTrack;
using testtool::RangeOutcome;
using testtool::RetryRule;

// An hour past the clock's epoch, so the default time of a track never sent differs from a send at
// t0.
const PortClock::time_point t0 = PortClock::time_point() + 1h;
// Shared by the tests below: five tries, each given one second. The verdict texts quote these
// numbers.
const RetryRule rule{.tries = 5, .wait = 1000ms};

// Makes a track with the given history. The port number is a fixed filler that the state and the
// next try do not depend on.
PortTrack track(int sent, PortClock::time_point last, bool echoed = false, bool changed = false) {
    return PortTrack{.port = 16100, .tries_sent = sent, .last_send = last, .echoed = echoed, .changed = changed};
}

// An echo wins over everything else, even over other bytes received earlier. Without one, the port
// stays undecided until the last try has had its full wait; only then does it become changed if
// other bytes came back, or blocked if nothing did.
TEST(PortRangeRules, APortIsBlockedOnlyAfterEveryTryWentUnanswered) {
    struct Case {
        const char* name;
        PortTrack track;
        PortClock::duration at;  // after t0
        PortState state;
        std::optional<PortClock::duration> next;  // the next try, after t0
    };
    // The wait ends exactly at its length: at 999 ms a try is still waiting, at 1000 ms it has
    // failed. Four lost tries remain retrying even after 5000 ms, because the fifth has not been
    // sent and silence counts only once all are used up.
    const Case cases[] = {
        {"not tried yet", track(0, {}), 0ms, PortState::pending, 300ms},
        {"first try waiting", track(1, t0), 999ms, PortState::pending, 1000ms},
        {"one lost datagram: tried again", track(1, t0), 1000ms, PortState::retrying, 1000ms},
        {"second try waiting", track(2, t0), 10ms, PortState::retrying, 1000ms},
        {"echo of any try", track(3, t0, true), 10ms, PortState::open, std::nullopt},
        {"echo even after other bytes", track(2, t0, true, true), 0ms, PortState::open, std::nullopt},
        {"four lost", track(4, t0), 5000ms, PortState::retrying, 1000ms},
        {"last try still waiting", track(5, t0), 999ms, PortState::retrying, std::nullopt},
        {"every try silent", track(5, t0), 1000ms, PortState::blocked, std::nullopt},
        {"only other bytes came back", track(5, t0, false, true), 1000ms, PortState::changed, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testtool::port_state(c.track, rule, t0 + c.at), c.state);
        // The time passed in is fixed at t0 + 300 ms. Only the untried port returns it, meaning
        // send now; the others return the last send plus the wait, here t0 + 1000 ms. A port that
        // is open or has used its five tries has no next one.
        const auto next = testtool::next_try_at(c.track, rule, t0 + 300ms);
        // Both optionals must agree on having a value before either is dereferenced below.
        ASSERT_EQ(next.has_value(), c.next.has_value());
        if (next) {
            EXPECT_EQ(*next, t0 + *c.next);
        }
    }
    // A single try: the first silent wait is the verdict.
    EXPECT_EQ(testtool::port_state(track(1, t0), {.tries = 1, .wait = 500ms}, t0 + 500ms), PortState::blocked);
}

// Ports belong to one run when they lie exactly one step apart. With a step of 100, 16100, 16200
// and 16300 become 16100-16300, while 18000 stands alone and is written as a single number.
TEST(PortRangeRules, BlockedPortsMergeIntoRunsOfNeighbours) {
    struct Case {
        std::vector<int> ports;
        std::vector<std::string> runs;
    };
    const Case cases[] = {
        {{}, {}},
        {{16100}, {"16100"}},
        {{16100, 16200, 16300, 18000}, {"16100-16300", "18000"}},
        {{15000, 15200, 15300, 20000}, {"15000", "15200-15300", "20000"}},
        {{19900, 20000}, {"19900-20000"}},
    };
    for (const Case& c : cases) EXPECT_EQ(testtool::port_runs(c.ports, 100), c.runs);
    // The same rule with a step of 1: 16102 and 16164 are too far apart to join.
    EXPECT_EQ(testtool::port_runs({16100, 16101, 16102, 16164}, 1), (std::vector<std::string>{"16100-16102", "16164"}));
    EXPECT_EQ(testtool::joined({"a"}), "a");
    EXPECT_EQ(testtool::joined({"a", "b"}), "a and b");
    EXPECT_EQ(testtool::joined({"a", "b", "c"}), "a, b and c");
}

TEST(PortRangeRules, VerdictAndAdviceNameTheRangesAndTheTries) {
    // From 15000 to 20000 in steps of 100 makes 5000 / 100 + 1 = 51 ports. The blocked and changed
    // lists hold finished run texts such as 16100-16300, so the verdict cannot count ports from
    // their length and needs the open count as well.
    const RangeOutcome base{.first_port = 15000, .last_port = 20000, .step = 100, .ports = 51, .open = 51,
                            .blocked = {}, .changed = {}, .rule = rule};
    RangeOutcome all_open = base;
    EXPECT_EQ(testtool::range_verdict(all_open),
              "All 51 ports from 15000 to 20000 (every 100th) passed: UDP reaches the test peer and comes back.");
    // With nothing blocked or changed there is nothing to advise, and the text is empty.
    EXPECT_EQ(testtool::range_advice(all_open), "");

    RangeOutcome some = base;
    // The two runs cover four ports, 16100, 16200, 16300 and 18000, which leaves 47 of 51.
    some.open = 47;
    some.blocked = {"16100-16300", "18000"};
    EXPECT_EQ(testtool::range_verdict(some),
              "UDP ports 16100-16300 and 18000 stayed silent in 5 tries each, 1 s apart: blocked on the way to "
              "the test peer. 47 of 51 ports passed.");
    EXPECT_EQ(testtool::range_advice(some),
              "Open UDP ports 16100-16300 and 18000 (outgoing, and the answers to them) in this PC's firewall and "
              "in the router, or ask the network's administrator to.");

    RangeOutcome one = base;
    one.open = 50;
    // A single port switches the wording to the singular. The wait of 1500 ms is no whole number
    // of seconds, so it is printed in milliseconds, where 1000 ms became 1 s.
    one.blocked = {"18000"};
    one.rule = {.tries = 3, .wait = 1500ms};
    EXPECT_EQ(testtool::range_verdict(one),
              "UDP port 18000 stayed silent in 3 tries each, 1500 ms apart: blocked on the way to the test peer. "
              "50 of 51 ports passed.");

    RangeOutcome none = base;
    // With no port open the verdict changes form: total silence could also mean that the test peer
    // is down, so both the verdict and the advice mention it.
    none.open = 0;
    none.blocked = {"15000-20000"};
    EXPECT_EQ(testtool::range_verdict(none),
              "No port from 15000 to 20000 (every 100th) answered in 5 tries each, 1 s apart: UDP to the test "
              "peer is blocked on the way, or the test peer is down.");
    EXPECT_EQ(testtool::range_advice(none),
              "Open UDP ports 15000-20000 (outgoing, and the answers to them) in this PC's firewall and in the "
              "router, or ask the network's administrator to. If they are open, the test peer may be down.");

    RangeOutcome rewritten = base;
    // One port is blocked and one changed, so 51 - 2 = 49 passed. A changed port counts as neither
    // passed nor blocked.
    rewritten.open = 49;
    rewritten.blocked = {"15000"};
    rewritten.changed = {"17000"};
    EXPECT_EQ(testtool::range_verdict(rewritten),
              "UDP port 15000 stayed silent in 5 tries each, 1 s apart: blocked on the way to the test peer. The "
              "echo on port 17000 came back changed: a device on the way rewrites UDP. 49 of 51 ports passed.");
    // Each finding adds its own sentence, the blocked ports first and the changed ones after them.
    EXPECT_EQ(testtool::range_advice(rewritten),
              "Open UDP port 15000 (outgoing, and the answers to them) in this PC's firewall and in the router, "
              "or ask the network's administrator to. Turn off the router's SIP ALG or UDP helper for port "
              "17000.");
}

TEST(PortRangeResult, DocumentAndProgressLine) {
    testtool::PortRangeResult r;
    r.Ports = {{.Port = 15000, .State = "open", .Tries = 2, .Received = ""},
               {.Port = 15100, .State = "changed", .Tries = 5, .Received = "x\n\xff"}};
    r.Blocked = {"16100-16300"};
    r.Tries = 5;
    r.WaitMs = 1000;
    r.Verdict = "v";
    r.Advice = "a";
    // A single port can be written on its own, in the same form it has inside the Ports array.
    EXPECT_EQ(testtool::to_json(r.Ports[0]), R"({"Port":15000,"State":"open","Tries":2,"Received":""})");
    // Success was not set and comes out false, and the empty Changed list is written as [].
    EXPECT_EQ(testtool::to_json(r),
              R"({"Ports":[{"Port":15000,"State":"open","Tries":2,"Received":""},)"
              R"({"Port":15100,"State":"changed","Tries":5,"Received":"x\n\ufffd"}],)"
              R"("Blocked":["16100-16300"],"Changed":[],"Tries":5,"WaitMs":1000,"Success":false,)"
              R"("Verdict":"v","Advice":"a"})");
}

}  // namespace
