// The call quality test with a load beside the stream, through a router whose links are a
// bottleneck of known rate and queue depth (the tests' userspace link behind nftables'
// NFQUEUE: a fixed rate with a tail-drop queue on each way out of the router): the round trip
// the busy line adds is what that queue really held the stream's packets, the grade follows,
// and a short queue adds little. A path that clears the voice marking one way is told for
// that way only; bad options and a load the peer refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tests/integration/probe_fixture.hpp"
#include "tests/support/routed_path.hpp"

namespace {

using namespace std::chrono_literals;
using probetest::browser_get;
using probetest::ProbeAnswer;
using testsupport::AgentProcess;
using testsupport::JsonValue;
using testsupport::RoutedPath;

constexpr double link_bytes_per_s = 1e6;  // 8 Mbit/s each way

class MediaUnderLoad : public probetest::ProbeTest {
protected:
    void SetUp() override { ASSERT_TRUE(path_.ok()) << path_.error(); }

    static std::unique_ptr<AgentProcess> run(const std::vector<std::string>& argv) {
        return std::make_unique<AgentProcess>(std::vector<std::string>(argv.begin() + 1, argv.end()),
                                              std::vector<std::string>{}, std::vector<std::string>{}, argv[0]);
    }

    // The bottleneck: rt1 carries the upload out of the router, rt0 the download. Every packet
    // forwarded out of either waits in the userspace link's queue of that way (1 and 0).
    void limit_links(int queue_bytes) {
        link_ = run(path_.in_router({QUEUE_LINK_BINARY, "--rate", std::to_string(link_bytes_per_s), "--limit",
                                     std::to_string(queue_bytes), "--skip", "5.5", "0", "1"}));
        ASSERT_TRUE(link_->wait_for_log("queueing 0 1")) << link_->stderr_text();
        // This kernel's nftables queues through the xtables target (nft_compat), which
        // iptables-nft writes: its table ip filter, chain FORWARD.
        for (const auto& [dev, queue] : {std::pair{"rt1", "1"}, std::pair{"rt0", "0"}}) {
            ASSERT_EQ(path_.run_in_router({"iptables", "-A", "FORWARD", "-o", dev, "-j", "NFQUEUE", "--queue-num", queue}),
                      0);
        }
    }

    void start_peer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {TESTPEER_BINARY, "-addr", RoutedPath::peer_ip, "-http", "", "-logEvery", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer_ = run(path_.in_peer(argv));
        ASSERT_TRUE(peer_->wait_for_log("udp on")) << peer_->stderr_text();
        start(RoutedPath::peer_ip);
    }

    // The median time the stream's packets spent in each way's queue from 5.5 s after the
    // stream began, in ms: [up, down] (-1 for a way that held none of them).
    std::pair<double, double> queue_delay_ms() {
        ::kill(link_->pid(), SIGTERM);
        link_->wait_exit();
        double up = -1, down = -1;
        std::istringstream lines(link_->stderr_text());
        for (std::string line; std::getline(lines, line);) {
            int queue = -1;
            double median = -1;
            long count = 0;
            if (std::sscanf(line.c_str(), "queue %d: median %lf ms, count %ld", &queue, &median, &count) != 3 ||
                count == 0) {
                continue;
            }
            (queue == 1 ? up : down) = median;
        }
        return {up, down};
    }

    // A 15 s loaded test; the loaded phase runs from 5 s on, and its first two seconds let
    // the queue fill.
    struct Loaded {
        JsonValue doc;
        double queue_up_ms = 0, queue_down_ms = 0;
    };
    std::optional<Loaded> loaded_test(const std::string& load) {
        const auto a = call(browser_get("/mediaTest?seconds=15&load=" + load), keys);
        EXPECT_TRUE(a && a->response.status == 200) << (a ? a->response.body : "");
        if (!a || a->response.status != 200) return std::nullopt;
        const auto [up, down] = queue_delay_ms();
        // For the record of a run (--gtest_output): what the queue held and what was reported.
        RecordProperty("QueueUpMs", std::to_string(up));
        RecordProperty("QueueDownMs", std::to_string(down));
        RecordProperty("AddedRttMs", std::to_string(a->doc["Bufferbloat"]["AddedRttMs"].real));
        RecordProperty("UpMbps", std::to_string(a->doc["Load"]["UpMbps"].real));
        RecordProperty("DownMbps", std::to_string(a->doc["Load"]["DownMbps"].real));
        return Loaded{a->doc, up, down};
    }

    static void expect_blocks(const JsonValue& doc) {
        for (const char* phase : {"Idle", "Loaded"}) {
            EXPECT_EQ(doc[phase].keys(), (std::vector<std::string>{"RttMs", "Up", "Down", "Mos"})) << phase;
            EXPECT_EQ(doc[phase]["RttMs"].keys(), (std::vector<std::string>{"Median", "P95"}));
            EXPECT_EQ(doc[phase]["Up"].keys(), (std::vector<std::string>{"JitterMs", "LossPct", "PdvP99Ms"}));
        }
        EXPECT_EQ(doc["Load"].keys(),
                  (std::vector<std::string>{"Direction", "Streams", "UpMbps", "DownMbps", "Seconds"}));
        EXPECT_EQ(doc["Bufferbloat"].keys(), (std::vector<std::string>{"AddedRttMs", "Grade"}));
        // The rows say their phase: idle up to 5 s, loaded from the first second after it.
        const auto& rows = doc["PerSecond"].items;
        ASSERT_EQ(rows.size(), 15u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i < 5) {
                EXPECT_FALSE(rows[i]["Loaded"].boolean) << i;
            } else if (i > 5) {
                EXPECT_TRUE(rows[i]["Loaded"].boolean) << i;
            }
        }
    }

    const std::vector<std::string> keys = {"Sent", "RttMs", "Up", "Down", "Quality", "PerSecond", "SenderJitterMs",
                                           "Idle", "Loaded", "Load", "Bufferbloat", "Error"};
    static testsupport::RouterOptions forwarding() {
        testsupport::RouterOptions o;
        o.nat = true;
        o.nat_rules = "";  // a router that only forwards
        return o;
    }
    RoutedPath path_{forwarding()};
    std::unique_ptr<AgentProcess> peer_;
    std::unique_ptr<AgentProcess> link_;
};

TEST_F(MediaUnderLoad, TheAddedRoundTripIsWhatTheQueueHeldAndTheGradeFollows) {
    // A queue of 100 kB at 1 MB/s: up to 100 ms; an upload keeps it mostly full.
    limit_links(100000);
    start_peer();
    const auto up = loaded_test("up");
    ASSERT_TRUE(up);
    const JsonValue& doc = up->doc;
    expect_blocks(doc);
    EXPECT_EQ(doc["Error"].text, "");
    EXPECT_EQ(doc["Load"]["Direction"].text, "up");
    EXPECT_EQ(doc["Load"]["Streams"].number, 4);
    EXPECT_GT(doc["Load"]["UpMbps"].real, 6);
    EXPECT_LT(doc["Load"]["UpMbps"].real, 8.5);
    EXPECT_TRUE(doc["Load"]["DownMbps"].kind == JsonValue::Kind::null);
    const double queued = up->queue_up_ms + up->queue_down_ms;
    const double added = doc["Bufferbloat"]["AddedRttMs"].real;
    EXPECT_GT(queued, 60) << "the upload did not fill the queue";
    EXPECT_NEAR(added, queued, std::max(5.0, 0.15 * queued)) << "queue up " << up->queue_up_ms << " down "
                                                           << up->queue_down_ms;
    EXPECT_EQ(doc["Bufferbloat"]["Grade"].text, "C");
    EXPECT_LT(doc["Idle"]["RttMs"]["Median"].real, 5);
    EXPECT_GT(doc["Idle"]["Mos"].real, doc["Loaded"]["Mos"].real);
}

TEST_F(MediaUnderLoad, AShortQueueAddsLittleEvenWithBothWaysLoaded) {
    limit_links(8000);  // at most 8 ms each way
    start_peer();
    const auto both = loaded_test("both");
    ASSERT_TRUE(both);
    const JsonValue& doc = both->doc;
    expect_blocks(doc);
    EXPECT_EQ(doc["Load"]["Direction"].text, "both");
    EXPECT_GT(doc["Load"]["UpMbps"].real, 3);
    EXPECT_GT(doc["Load"]["DownMbps"].real, 3);
    const double queued = both->queue_up_ms + both->queue_down_ms;
    const double added = doc["Bufferbloat"]["AddedRttMs"].real;
    EXPECT_NEAR(added, queued, std::max(5.0, 0.15 * queued)) << "queue up " << both->queue_up_ms << " down "
                                                           << both->queue_down_ms;
    EXPECT_LT(added, 16);
    const std::string grade = doc["Bufferbloat"]["Grade"].text;
    EXPECT_TRUE(grade == "A+" || grade == "A") << grade;
}

TEST_F(MediaUnderLoad, ARefusedLoadIsToldAndTheIdleFiguresStillCome) {
    start_peer({"-load", "0"});
    // Streamed: each progress line says its second was not loaded, then the document.
    const auto streamed = testsupport::http_exchange(browser_get("/mediaTest?seconds=15&load=down&streams=2&stream=1"), 60s);
    ASSERT_TRUE(streamed && streamed->status == 200);
    std::vector<std::string> lines;
    std::istringstream body(streamed->body);
    for (std::string line; std::getline(body, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 16u) << streamed->body;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto row = testsupport::parse_json(lines[i]);
        ASSERT_TRUE(row) << lines[i];
        EXPECT_EQ(row->keys(), (std::vector<std::string>{"T", "RttMs", "JitterMs", "UpLost", "DownLost", "Loaded"}));
        EXPECT_FALSE((*row)["Loaded"].boolean);
    }
    const auto doc = testsupport::parse_json(lines.back());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->keys(), keys);
    EXPECT_EQ((*doc)["Error"].text.rfind("the load did not start: ", 0), 0u) << (*doc)["Error"].text;
    EXPECT_GT((*doc)["Idle"]["Mos"].real, 4);
    EXPECT_TRUE((*doc)["Loaded"]["Mos"].kind == JsonValue::Kind::null);
    EXPECT_TRUE((*doc)["Bufferbloat"]["Grade"].kind == JsonValue::Kind::null);
    EXPECT_EQ((*doc)["Load"]["Streams"].number, 0);
    EXPECT_EQ((*doc)["Quality"]["Rating"].text, "good");

    // Out-of-range options: 400 with a one-line reason.
    const struct {
        const char* query;
        const char* reason;
    } bad[] = {{"load=up&seconds=10", "seconds must be a whole number from 15 to 60 with a load, not \"10\""},
               {"streams=9", "streams must be a whole number from 1 to 8, not \"9\""},
               {"dscp=64", "dscp must be a whole number from 0 to 63, not \"64\""},
               {"load=sideways", "load must be none, up, down or both, not \"sideways\""}};
    for (const auto& b : bad) {
        const auto r = testsupport::http_exchange(browser_get(std::string("/mediaTest?") + b.query));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << b.query;
        EXPECT_EQ(r->body, std::string(b.reason) + "\n");
    }
}

TEST_F(MediaUnderLoad, APathThatClearsTheMarkingOneWayIsToldForThatWayOnly) {
    // The router clears the DSCP of what the peer sends: the download loses its EF marking.
    ASSERT_EQ(path_.run_in_router({"nft", "-f", "-"},
                                  "table ip remark {\n chain forward {\n"
                                  "  type filter hook forward priority 0; policy accept;\n"
                                  "  ip saddr 198.51.100.2 ip dscp set cs0\n }\n}\n"),
              0);
    start_peer();
    const auto a = call(browser_get("/mediaTest?seconds=5"),
                        {"Sent", "RttMs", "Up", "Down", "Quality", "PerSecond", "SenderJitterMs", "Error"});
    ASSERT_TRUE(a && a->response.status == 200);
    const JsonValue& up = a->doc["Up"]["Dscp"];
    const JsonValue& down = a->doc["Down"]["Dscp"];
    EXPECT_EQ(up["Sent"].number, 46);
    EXPECT_EQ(up["Received"].number, 46);
    EXPECT_FALSE(up["Changed"].boolean);
    EXPECT_FALSE(up["Changed"].kind == JsonValue::Kind::null);
    EXPECT_EQ(down["Sent"].number, 46);
    EXPECT_EQ(down["Received"].number, 0);
    EXPECT_TRUE(down["Changed"].boolean);

    // Asked for another value, both ways carry it.
    const auto af41 = call(browser_get("/mediaTest?seconds=5&dscp=34"),
                           {"Sent", "RttMs", "Up", "Down", "Quality", "PerSecond", "SenderJitterMs", "Error"});
    ASSERT_TRUE(af41 && af41->response.status == 200);
    EXPECT_EQ(af41->doc["Up"]["Dscp"]["Received"].number, 34);
    EXPECT_FALSE(af41->doc["Up"]["Dscp"]["Changed"].boolean);
    EXPECT_TRUE(af41->doc["Down"]["Dscp"]["Changed"].boolean);
}

}  // namespace
