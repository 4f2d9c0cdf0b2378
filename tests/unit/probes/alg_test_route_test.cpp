// The SIP ALG probe's handler in process, against a fake peer on a free loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/http_types.hpp"
#include "tests/support/json_reader.hpp"
#include "tests/support/recording_writer.hpp"
#include "tests/support/udp_peer.hpp"
#include "testtool/probes/alg_test_route.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::UdpPeer;

// Runs the handler in process with a default request and hands back the writer, so each test can
// read the status, headers and body it recorded. Settings a test leaves out of its initializer
// keep the defaults of AlgProbeSettings.
testsupport::RecordingWriter run(const testtool::AlgProbeSettings& settings) {
    testsupport::RecordingWriter w;
    platform::http::Request r;
    testtool::AlgTest(settings)(w, r);
    return w;
}

TEST(AlgProbeHandler, SendsTheInviteToTheGivenHostAndPortAndDecodesTheReply) {
    UdpPeer peer("127.0.0.1", {0}, testsupport::udp_scripts::base64_of_datagram());
    // The peer is built with port 0, so the real port is known only from ports() once the peer
    // exists.
    const auto w = run({.udp_test_host = "127.0.0.1", .sip_port = peer.ports()[0]});
    EXPECT_EQ(w.status, 200);
    const auto doc = testsupport::parse_json(w.body);
    ASSERT_TRUE(doc) << w.body;
    ASSERT_EQ(peer.received().size(), 1u);
    // The peer answers with the base64 of what it got. Received, the decoded answer, must
    // therefore equal the sent bytes, and ReceivedRaw must be the base64 text itself.
    EXPECT_EQ((*doc)["Payload"].text, peer.received()[0].bytes);
    EXPECT_EQ((*doc)["Received"].text, peer.received()[0].bytes);
    EXPECT_EQ((*doc)["ReceivedRaw"].text, testsupport::base64_encode(peer.received()[0].bytes));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // that leaves the rest of the message open.
    EXPECT_EQ((*doc)["Payload"].text.rfind("INVITE sip:6000@127.0.0.1 SIP/2.0\n", 0), 0u)
        << (*doc)["Payload"].text;
}

TEST(AlgProbeHandler, SilenceEndsAtTheReplyWaitWithEmptyFields) {
    UdpPeer peer("127.0.0.1", {0}, testsupport::udp_scripts::silent());
    const auto started = std::chrono::steady_clock::now();
    const auto w = run({.udp_test_host = "127.0.0.1", .sip_port = peer.ports()[0], .reply_wait = 200ms});
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    const auto doc = testsupport::parse_json(w.body);
    ASSERT_TRUE(doc) << w.body;
    EXPECT_EQ((*doc)["Received"].text, "");
    EXPECT_EQ((*doc)["ReceivedRaw"].text, "");
}

TEST(AlgProbeHandler, AHostTheConnectRefusesGets502WithTheDialError) {
    // No port is given, so the 5060 in the expected text is the default. Joined without brackets,
    // the IPv6 literal gives ::1:5060, in which host and port cannot be told apart.
    const auto w = run({.udp_test_host = "::1"});
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, "dial udp: address ::1:5060: too many colons in address\n");
}

}  // namespace
