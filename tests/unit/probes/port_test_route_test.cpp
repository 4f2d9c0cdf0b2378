// The UDP port probe's handler in process, with its port range handed in: fake peers on free
// loopback ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/http_types.hpp"
#include "tests/support/json_reader.hpp"
#include "tests/support/recording_writer.hpp"
#include "tests/support/udp_peer.hpp"
#include "testtool/probes/port_test_route.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::JsonValue;
using testsupport::UdpPeer;

// Runs the handler with a default request and returns the parsed document. The checks are EXPECT
// rather than ASSERT because a fatal assertion needs a function returning void; a body that fails
// to parse therefore yields an empty value and the caller's checks go on.
JsonValue run(const testtool::PortProbeSettings& settings) {
    testsupport::RecordingWriter w;
    platform::http::Request r;
    testtool::PortTest(settings)(w, r);
    EXPECT_EQ(w.status, 200);
    const auto doc = testsupport::parse_json(w.body);
    EXPECT_TRUE(doc) << w.body;
    return doc.value_or(JsonValue{});
}

// The text expected for a port. It must match the handler's payload byte for byte, as both Send
// and the echo are compared with it.
std::string payload(int port) { return "test payload, port " + std::to_string(port); }

TEST(PortProbeHandler, EveryPortOfTheRangeEchoedPasses) {
    UdpPeer peer("127.0.0.1", {0}, testsupport::udp_scripts::echo());
    const int port = peer.ports()[0];
    // Equal first and last ports make a range of one, so the default step does not matter.
    const JsonValue doc = run({.udp_test_host = "127.0.0.1", .first_port = port, .last_port = port});
    EXPECT_TRUE(doc["Success"].boolean);
    EXPECT_EQ(doc["StatusText"].text, "");
    ASSERT_EQ(doc["PortTests"].items.size(), 1u);
    EXPECT_EQ(doc["PortTests"][0]["Port"].number, port);
    EXPECT_EQ(doc["PortTests"][0]["Send"].text, payload(port));
    EXPECT_EQ(doc["PortTests"][0]["Received"].text, payload(port));
}

TEST(PortProbeHandler, StopsAtTheFirstPortWhoseEchoDiffers) {
    // Two free ports; the lower answers other bytes, the upper echoes but is never tried.
    std::atomic<std::uint16_t> low{0};
    // The peer keeps a reference to low, which is declared before it and so outlives it. The ports
    // are not known until the peer exists, so low starts at 0 and gets its value afterwards,
    // before the probe sends anything.
    UdpPeer peer("127.0.0.1", {0, 0}, [&low](const testsupport::Datagram& d) {
        return std::vector<testsupport::UdpReply>{
            testsupport::UdpReply(d.port == low ? std::string("rewritten") : d.bytes)};
    });
    low = std::min(peer.ports()[0], peer.ports()[1]);
    const int first = low;
    const int high = std::max(peer.ports()[0], peer.ports()[1]);
    // The step is the distance between the two ports, so the range holds just those two and no
    // port in between that the peer does not own.
    const JsonValue doc = run({.udp_test_host = "127.0.0.1",
                               .first_port = first,
                               .last_port = high,
                               .port_step = high - first});
    EXPECT_FALSE(doc["Success"].boolean);
    // The message names the port that stopped the run, and its Danish wording is part of what the
    // handler returns.
    EXPECT_EQ(doc["StatusText"].text, "Mindst en port (" + std::to_string(first) + ") er blokeret!");
    // The failing port is itself recorded, so one entry means the run ended with it. The peer's
    // count below confirms that nothing was sent to the upper port.
    ASSERT_EQ(doc["PortTests"].items.size(), 1u);
    EXPECT_EQ(doc["PortTests"][0]["Received"].text, "rewritten");
    EXPECT_EQ(peer.received().size(), 1u);
}

TEST(PortProbeHandler, SilenceFailsThePortAfterTheReplyWait) {
    UdpPeer peer("127.0.0.1", {0}, testsupport::udp_scripts::silent());
    const int port = peer.ports()[0];
    const auto started = std::chrono::steady_clock::now();
    // The short reply wait keeps the test quick, and the check after it shows that the probe does
    // not give up before that wait is over.
    const JsonValue doc =
        run({.udp_test_host = "127.0.0.1", .first_port = port, .last_port = port, .reply_wait = 200ms});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_FALSE(doc["Success"].boolean);
    // A silent port is reported with an empty Received, which tells it apart from one whose echo
    // came back altered.
    EXPECT_EQ(doc["PortTests"][0]["Received"].text, "");
}

}  // namespace
