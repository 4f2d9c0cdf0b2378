// /sipSizeTest through a real router namespace: the kernel's NAT, a WAN link of a chosen MTU,
// IP fragments dropped by nftables on the router in one direction or both, and the real test
// peer on the far side.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/integration/probe_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using probetest::browser_get;
using testsupport::JsonValue;
using testsupport::RoutedPath;

const std::vector<std::string> document_keys = {"Sizes",           "LargestUp",         "LargestDown",
                                                "FragmentsPassUp", "FragmentsPassDown", "PathMtuUp",
                                                "PathMtuDown",     "Error"};
// The sizes count UDP payload, so each packet is 28 bytes longer (20 of IPv4 header, 8 of UDP
// header). 1472 is the largest that crosses a 1500 link whole, and 1500 is the first here that
// must be split.
const std::vector<std::int64_t> sizes = {500, 1000, 1300, 1400, 1472, 1500, 2000, 4000, 8000};

// Fragments leaving the router towards the peer (after its own fragmenting) and those
// arriving from the peer (before its reassembly).
std::string fragment_rules(bool up, bool down) {
    std::string rules = "table netdev fragments {\n";
    if (up) {
        // The mask 0x3fff joins the more-fragments bit (0x2000) with the 13-bit offset, so a first
        // fragment (offset 0, bit set) and a last one (offset set, bit clear) both match.
        // Don't-fragment (0x4000) lies outside it, so whole packets pass.
        rules += "  chain up { type filter hook egress device \"rt1\" priority 0; "
                 "ip frag-off & 0x3fff != 0 drop; }\n";
    }
    if (down) {
        rules += "  chain down { type filter hook ingress device \"rt1\" priority 0; "
                 "ip frag-off & 0x3fff != 0 drop; }\n";
    }
    return rules + "}\n";
}

// The largest sizes are entries of the sizes list, not the exact limit: an MTU of 1400 leaves room
// for 1372 bytes, so 1300 is expected.
struct PathCase {
    const char* name;
    int wan_mtu;
    bool drop_up;
    bool drop_down;
    std::int64_t largest_up;
    std::int64_t largest_down;
};

// A test calls start_all first, since shape needs router_, then shape if the link matters, then
// run.
class SipSizeTest : public probetest::RoutedProbeTest {
protected:
    void shape(int wan_mtu, bool drop_up, bool drop_down) {
        const std::string mtu = std::to_string(wan_mtu);
        ASSERT_EQ(router_->run_in_router({"ip", "link", "set", "rt1", "mtu", mtu}), 0);
        // An interface's MTU bounds what that end sends, so the peer's end is narrowed too; rt1
        // alone would shape just the upstream direction.
        ASSERT_EQ(router_->run_in_router(router_->in_peer({"ip", "link", "set", "pe0", "mtu", mtu})), 0);
        if (drop_up || drop_down) {
            ASSERT_EQ(router_->run_in_router({"nft", "-f", "-"}, fragment_rules(drop_up, drop_down)), 0);
        }
    }

    // The checks here are EXPECT because gtest's ASSERT macros need a void function; callers must
    // test the returned optional before using it.
    std::optional<probetest::ProbeAnswer> run() {
        auto a = call(browser_get("/sipSizeTest"), document_keys);
        EXPECT_TRUE(a);
        if (!a) return a;
        EXPECT_EQ(a->response.status, 200) << a->response.body;
        const JsonValue& rows = a->doc["Sizes"];
        EXPECT_EQ(rows.items.size(), sizes.size());
        // A failed size check above does not stop the run, so the loop is bounded by both lists;
        // indexing past the rows would throw.
        for (std::size_t i = 0; i < rows.items.size() && i < sizes.size(); ++i) {
            EXPECT_EQ(rows[i].keys(), (std::vector<std::string>{"Size", "Up", "Down"}));
            EXPECT_EQ(rows[i]["Size"].number, sizes[i]);
        }
        return a;
    }

    static std::string column(const JsonValue& doc, const char* direction) {
        std::string out;
        for (const JsonValue& row : doc["Sizes"].items) out += row[direction].text + " ";
        return out;
    }
};

// A verdict per size: "ok" up to the largest that passes, "lost" above it.
std::string expected_column(std::int64_t largest) {
    std::string out;
    // Each verdict ends in a space, as in column(). A largest of 1300 gives three "ok " and six
    // "lost "; 0 gives "lost " throughout.
    for (std::int64_t s : sizes) out += s <= largest ? "ok " : "lost ";
    return out;
}

TEST_F(SipSizeTest, EachDirectionJudgedApartAndThePathMtuFound) {
    const PathCase cases[] = {
        {"WAN 1400, fragments dropped upstream only", 1400, true, false, 1300, 8000},
        {"WAN 1400, fragments dropped both ways", 1400, true, true, 1300, 1300},
        {"WAN 1400, fragments dropped downstream only", 1400, false, true, 8000, 1300},
        {"WAN 1500, fragments dropped neither way", 1500, false, false, 8000, 8000},
        {"WAN 1500, fragments dropped both ways", 1500, true, true, 1472, 1472},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        start_all({});
        shape(c.wan_mtu, c.drop_up, c.drop_down);
        const auto a = run();
        ASSERT_TRUE(a);
        const JsonValue& doc = a->doc;
        EXPECT_EQ(doc["Error"].text, "");
        EXPECT_EQ(column(doc, "Up"), expected_column(c.largest_up));
        EXPECT_EQ(column(doc, "Down"), expected_column(c.largest_down));
        EXPECT_EQ(doc["LargestUp"].number, c.largest_up);
        EXPECT_EQ(doc["LargestDown"].number, c.largest_down);
        // A null value also holds boolean false, which would pass for "dropped" in the next check,
        // so the kind is checked first.
        EXPECT_EQ(doc["FragmentsPassUp"].kind, JsonValue::Kind::boolean);
        EXPECT_EQ(doc["FragmentsPassUp"].boolean, !c.drop_up);
        EXPECT_EQ(doc["FragmentsPassDown"].boolean, !c.drop_down);
        for (const char* key : {"PathMtuUp", "PathMtuDown"}) {
            EXPECT_EQ(doc[key].kind, JsonValue::Kind::number) << key;
            EXPECT_LE(doc[key].number, c.wan_mtu) << key;
            // With the bound above, an MTU of 1400 accepts 1393 to 1400.
            EXPECT_GT(doc[key].number, c.wan_mtu - 8) << key;
        }
        EXPECT_LT(a->elapsed, 20s);
        // Called by hand so that the next case starts afresh; gtest calls it once more after the
        // test body, so it must bear a repeat.
        TearDown();
    }
}

TEST_F(SipSizeTest, KernelSipHelperChangesWhatItRewrites) {
    testsupport::RouterOptions o;
    o.sip_helper = true;
    start_all(o);
    const auto a = run();
    ASSERT_TRUE(a);
    // The helper writes the router's public address into the Via of each request: every
    // upload that arrives has changed; the answers come back with the Via put back.
    EXPECT_EQ(a->doc["Sizes"][0]["Up"].text, "changed");
    // A changed upload does not count as passed, so no size qualifies and the result is null, not
    // 0.
    EXPECT_EQ(a->doc["LargestUp"].kind, JsonValue::Kind::null);
    EXPECT_EQ(a->doc["Error"].text, "");
}

TEST_F(SipSizeTest, SilentPeerEndsWellWithinTwentySecondsWithEverythingLost) {
    start_all({}, /*with_peer=*/false);
    const auto a = run();
    ASSERT_TRUE(a);
    const JsonValue& doc = a->doc;
    EXPECT_EQ(column(doc, "Up"), expected_column(0));
    EXPECT_EQ(column(doc, "Down"), expected_column(0));
    for (const char* key : {"LargestUp", "LargestDown", "FragmentsPassUp", "FragmentsPassDown",
                            "PathMtuUp", "PathMtuDown"}) {
        // Null keeps "could not be measured" apart from a measured false or 0.
        EXPECT_EQ(doc[key].kind, JsonValue::Kind::null) << key;
    }
    // rfind with position 0 matches at the start alone, so this is a prefix test and the rest of
    // the message is left open.
    EXPECT_EQ(doc["Error"].text.rfind(std::string("no answer from the test peer at ") + RoutedPath::peer_ip + ":5060", 0), 0u)
        << doc["Error"].text;
    EXPECT_LT(a->elapsed, 20s);
}

TEST_F(SipSizeTest, SecondRunMeanwhileIsRefusedWith409) {
    start_all({}, /*with_peer=*/false);
    // The exchange blocks until its answer, so it needs its own thread, and 60s replaces the
    // default 10s, which a run against a silent peer could outlast.
    auto first = std::async(std::launch::async, [] {
        return testsupport::http_exchange(browser_get("/sipSizeTest"), 60s);
    });
    // Gives the first request time to begin its run; if the second came first, the 409 would go to
    // the wrong one.
    std::this_thread::sleep_for(300ms);
    const auto second = call(browser_get("/sipSizeTest"), {});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->response.status, 409);
    EXPECT_EQ(second->response.body, "a run is already in progress\n");
    const auto done = first.get();
    ASSERT_TRUE(done);
    // The refused request must not have disturbed the run in progress.
    EXPECT_EQ(done->status, 200);
}

TEST_F(SipSizeTest, FailedConnectAnswers502) {
    // The .invalid domain is reserved and never resolves, so the lookup fails whatever the
    // network.
    expect_dial_failures({{"nosuchhost.invalid", "dial udp: lookup nosuchhost.invalid: "}},
                         [this] { return call(browser_get("/sipSizeTest"), {}); });
}

}  // namespace
