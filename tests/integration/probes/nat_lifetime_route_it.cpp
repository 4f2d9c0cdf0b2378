// /natLifetime through a real router namespace whose conntrack forgets idle UDP mappings
// after a set time, against the real test peer on the far side.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/probe_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using probetest::browser_get;
using testsupport::RoutedPath;

const std::vector<std::string> document_keys = {"Ladder", "LifetimeMinS", "LifetimeMaxS",
                                                "SuggestedKeepaliveS", "Error"};

testsupport::RouterOptions timeouts(int udp, int stream) {
    testsupport::RouterOptions o;
    o.sip_helper = false;
    o.udp_timeout = udp;
    o.udp_timeout_stream = stream;
    return o;
}

struct Rung {
    std::int64_t idle;
    bool alive;
};

class NatLifetime : public probetest::RoutedProbeTest {
protected:
    static void expect_ladder(const testsupport::JsonValue& doc, const std::vector<Rung>& rungs) {
        const auto& ladder = doc["Ladder"].items;
        ASSERT_EQ(ladder.size(), rungs.size());
        for (std::size_t i = 0; i < rungs.size(); ++i) {
            SCOPED_TRACE(rungs[i].idle);
            EXPECT_EQ(ladder[i].keys(), (std::vector<std::string>{"IdleS", "Alive", "MappedPort"}));
            EXPECT_EQ(ladder[i]["IdleS"].number, rungs[i].idle);
            EXPECT_EQ(ladder[i]["Alive"].boolean, rungs[i].alive);
            // The router's public port for the rung: masquerade keeps the source port free.
            EXPECT_GE(ladder[i]["MappedPort"].number, 1024);
        }
    }
};

TEST_F(NatLifetime, IdleMappingsForgottenAfter18SecondsAreFoundBetween15And20) {
    start_all(timeouts(18, 120));
    const auto a = call(browser_get("/natLifetime"), document_keys);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->response.status, 200) << a->response.body;
    expect_ladder(a->doc, {{5, true}, {10, true}, {15, true}, {20, false}, {25, false}});
    EXPECT_EQ(a->doc["LifetimeMinS"].number, 15);
    EXPECT_EQ(a->doc["LifetimeMaxS"].number, 20);
    EXPECT_EQ(a->doc["SuggestedKeepaliveS"].number, 7);
    EXPECT_EQ(a->doc["Error"].text, "");
    // Two dead rungs in a row end the ladder: nothing waits for the 30 s rung.
    EXPECT_LT(a->elapsed, 29s);
    EXPECT_EQ(probe_log(0), std::vector<std::string>{});
}

TEST_F(NatLifetime, StreamPatternMeetsTheLongerTimeoutOfActiveFlowsAndReportsProgress) {
    // A flow seen both ways after its first two seconds gets the stream timeout.
    start_all(timeouts(4, 13));
    const auto r = testsupport::http_exchange(browser_get("/natLifetime?pattern=stream&stream=1"), 120s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://localhost:8080");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    // Flushed line by line as rungs resolve, so the body comes chunked.
    EXPECT_TRUE(r->chunked);
    std::vector<std::string> lines;
    std::istringstream in(r->body);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(r->body.back(), '\n');
    ASSERT_EQ(lines.size(), 5u) << r->body;
    const std::vector<Rung> expected = {{5, true}, {10, true}, {15, false}, {20, false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto rung = testsupport::parse_json(lines[i]);
        ASSERT_TRUE(rung) << lines[i];
        EXPECT_EQ((*rung)["IdleS"].number, expected[i].idle);
        EXPECT_EQ((*rung)["Alive"].boolean, expected[i].alive);
    }
    const auto doc = testsupport::parse_json(lines.back());
    ASSERT_TRUE(doc) << lines.back();
    EXPECT_EQ(doc->keys(), document_keys);
    expect_ladder(*doc, expected);
    EXPECT_EQ((*doc)["LifetimeMinS"].number, 10);
    EXPECT_EQ((*doc)["LifetimeMaxS"].number, 15);
    EXPECT_EQ((*doc)["SuggestedKeepaliveS"].number, 5);
}

TEST_F(NatLifetime, PeerThatNeverAnswersEndsAtOnceWithAnError) {
    start_all(timeouts(30, 120), /*with_peer=*/false);
    const auto a = call(browser_get("/natLifetime"), document_keys);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->response.status, 200);
    EXPECT_EQ(a->response.body,
              R"({"Ladder":[],"LifetimeMinS":0,"LifetimeMaxS":0,"SuggestedKeepaliveS":0,)"
              R"("Error":"no answer from the test peer on UDP port 5070"})");
    EXPECT_GE(a->elapsed, 2900ms);
    EXPECT_LT(a->elapsed, 6s);
}

}  // namespace
