// /algVariants through a real router namespace: the kernel's NAT and its SIP helper attached
// through nftables, the real test peer on the far side.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/probe_fixture.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using probetest::browser_get;
using testsupport::RoutedPath;

const std::vector<std::string> document_keys = {"Variants"};
const std::vector<std::string> variant_keys = {"Transport", "Method", "LineEnds", "DstPort",
                                               "Sent",      "Received", "Outcome", "Error"};

struct Expected {
    const char* transport;
    const char* method;
    const char* line_ends;
    std::int64_t port;
};
const Expected order[] = {{"UDP", "INVITE", "LF", 5060},
                          {"UDP", "INVITE", "CRLF", 5060},
                          {"TCP", "INVITE", "CRLF", 5060},
                          {"UDP", "REGISTER", "CRLF", 5060},
                          {"UDP", "INVITE", "CRLF", 5080},
                          {"TLS", "OPTIONS", "CRLF", 5061}};

testsupport::RouterOptions sip_helper(bool on) {
    testsupport::RouterOptions o;
    o.sip_helper = on;
    return o;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class AlgVariants : public probetest::RoutedProbeTest {
protected:
    // The document's variants, each checked for its place in the order.
    std::vector<testsupport::JsonValue> run() {
        const auto a = call(browser_get("/algVariants"), document_keys);
        EXPECT_TRUE(a);
        if (!a) return {};
        EXPECT_EQ(a->response.status, 200);
        const std::vector<testsupport::JsonValue>& variants = a->doc["Variants"].items;
        EXPECT_EQ(variants.size(), std::size(order));
        for (std::size_t i = 0; i < variants.size() && i < std::size(order); ++i) {
            SCOPED_TRACE(i);
            std::vector<std::string> keys = variant_keys;
            if (std::string_view(order[i].transport) == "TLS") keys.push_back("Tls");
            EXPECT_EQ(variants[i].keys(), keys);
            EXPECT_EQ(variants[i]["Transport"].text, order[i].transport);
            EXPECT_EQ(variants[i]["Method"].text, order[i].method);
            EXPECT_EQ(variants[i]["LineEnds"].text, order[i].line_ends);
            EXPECT_EQ(variants[i]["DstPort"].number, order[i].port);
        }
        elapsed_ = a->elapsed;
        return variants;
    }

    std::chrono::steady_clock::duration elapsed_{};

};

TEST_F(AlgVariants, KernelSipHelperRewritesTheSdpOnlyBehindCrLf) {
    start_all(sip_helper(true));
    const auto v = run();
    ASSERT_EQ(v.size(), 6u);
    const std::string lan = RoutedPath::client_ip;
    const std::string wan = RoutedPath::router_peer_ip;

    // Sent as the PC sees itself; the phone-shaped ones with cookie, rport and CR LF.
    for (const auto& variant : v) {
        EXPECT_TRUE(has(variant["Sent"].text, "Via: SIP/2.0/" + variant["Transport"].text + " " + lan + ":"))
            << variant["Sent"].text;
        EXPECT_EQ(variant["Error"].text, "");
    }
    for (std::size_t i = 1; i < v.size(); ++i) {
        EXPECT_TRUE(has(v[i]["Sent"].text, ";rport;branch=z9hG4bK")) << i;
        EXPECT_FALSE(has(v[i]["Sent"].text.substr(0, v[i]["Sent"].text.find("\r\n\r\n")), "\n\n"));
    }

    // The baseline: Via, From and Contact rewritten, the SDP behind the bare LF not.
    EXPECT_EQ(v[0]["Outcome"].text, "rewritten");
    EXPECT_TRUE(has(v[0]["Received"].text, "\nVia: SIP/2.0/UDP " + wan + ":"));
    EXPECT_TRUE(has(v[0]["Received"].text, "\nContact: <sip:test@" + wan + ":"));
    EXPECT_TRUE(has(v[0]["Received"].text, "\nc=IN IP4 " + lan + "\n")) << v[0]["Received"].text;

    // CR LF, over UDP and TCP: the SDP is rewritten too.
    for (std::size_t i : {1u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v[i]["Outcome"].text, "rewritten");
        EXPECT_TRUE(has(v[i]["Received"].text, "\r\nc=IN IP4 " + wan + "\r\n")) << v[i]["Received"].text;
        EXPECT_TRUE(has(v[i]["Received"].text, "\r\nContact: <sip:test@" + wan + ":"));
        EXPECT_FALSE(has(v[i]["Received"].text, "X-Padding"));
    }
    EXPECT_TRUE(has(v[2]["Received"].text, "Via: SIP/2.0/TCP " + wan + ":"));

    // REGISTER: the Contact rewritten.
    EXPECT_EQ(v[3]["Outcome"].text, "rewritten");
    EXPECT_TRUE(has(v[3]["Received"].text, "\r\nContact: <sip:test@" + wan + ":"));

    // Port 5080 passes the helper untouched: the peer saw exactly what was sent, without the
    // padding line.
    EXPECT_EQ(v[4]["Outcome"].text, "same");
    EXPECT_TRUE(has(v[4]["Received"].text, "\r\nc=IN IP4 " + lan + "\r\n"));
    EXPECT_TRUE(has(v[4]["Sent"].text, "\r\nX-Padding: x"));
}

TEST_F(AlgVariants, PlainNatLeavesEveryMessageAsSent) {
    start_all(sip_helper(false));
    const auto v = run();
    ASSERT_EQ(v.size(), 6u);
    for (const auto& variant : v) {
        SCOPED_TRACE(variant["Transport"].text + " " + variant["Method"].text);
        EXPECT_EQ(variant["Outcome"].text, "same");
        EXPECT_EQ(variant["Error"].text, "");
        EXPECT_TRUE(has(variant["Received"].text, std::string(" ") + RoutedPath::client_ip + ":"));
    }
    EXPECT_EQ(v[0]["Received"].text, v[0]["Sent"].text);
    EXPECT_EQ(v[2]["Received"].text, v[2]["Sent"].text);

    // Over TLS: the peer's own certificate, the one it told over UDP and logged.
    const testsupport::JsonValue& tls = v[5]["Tls"];
    EXPECT_EQ(v[5]["Received"].text, v[5]["Sent"].text);
    EXPECT_TRUE(has(v[5]["Sent"].text, "Via: SIP/2.0/TLS "));
    EXPECT_TRUE(tls["Reached"].boolean);
    EXPECT_FALSE(tls["Intercepted"].boolean);
    EXPECT_EQ(tls["Fingerprint"].text.size(), 64u);
    EXPECT_EQ(tls["Fingerprint"].text, tls["PeerFingerprint"].text);
    EXPECT_TRUE(has(peer_->stderr_text(), "sha256 " + tls["Fingerprint"].text)) << peer_->stderr_text();
    EXPECT_EQ(tls["Subject"].text, "CN=testpeer");
}

TEST_F(AlgVariants, PeerThatNeverAnswersGivesNoReplyAndRefusedTcpIsAnOutcome) {
    start_all(sip_helper(true), /*with_peer=*/false);
    const auto v = run();
    ASSERT_EQ(v.size(), 6u);
    for (const auto& variant : v) {
        SCOPED_TRACE(variant["Transport"].text + " " + variant["Method"].text);
        EXPECT_EQ(variant["Outcome"].text, "no reply");
        EXPECT_EQ(variant["Received"].text, "");
    }
    // Nothing went out over the refused connection.
    EXPECT_EQ(v[2]["Sent"].text, "");
    EXPECT_EQ(v[2]["Error"].text,
              std::string("dial tcp ") + RoutedPath::peer_ip + ":5060: connect: connection refused");
    for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(v[i]["Error"].text, "") << i;
    // Port 5061 refused: not reached, nothing told, nothing intercepted.
    EXPECT_TRUE(has(v[5]["Error"].text, "onnect")) << v[5]["Error"].text;
    EXPECT_FALSE(v[5]["Tls"]["Reached"].boolean);
    EXPECT_FALSE(v[5]["Tls"]["Intercepted"].boolean);
    EXPECT_EQ(v[5]["Tls"]["PeerFingerprint"].text, "");
    // Four UDP variants and the fingerprint question wait their 3 s each; the refused
    // connects end at once.
    EXPECT_GE(elapsed_, 14900ms);
    EXPECT_LT(elapsed_, 20s);
}

// A middlebox on the router that ends TLS with a certificate of its own and opens TLS to the
// peer in turn (socat, redirected by nftables dnat): the message passes, the certificate is
// not the peer's.
TEST_F(AlgVariants, TlsTerminatingRelayIsInterceptedAndTheMessagePassesUnchanged) {
    testsupport::TestCa ca;
    ASSERT_TRUE(ca.ok()) << ca.error();
    start_all(sip_helper(false));
    std::vector<std::string> argv = router_->in_router(
        {"socat", "-d", "-d",
         "OPENSSL-LISTEN:5061,bind=" + std::string(RoutedPath::router_client_ip) +
             ",reuseaddr,fork,verify=0,cert=" + ca.server_cert() + ",key=" + ca.server_key(),
         "OPENSSL:" + std::string(RoutedPath::peer_ip) + ":5061,verify=0"});
    const std::string program = argv.front();
    argv.erase(argv.begin());
    testsupport::AgentProcess relay(argv, {}, {}, program);
    ASSERT_TRUE(relay.wait_for_log("listening on")) << relay.stderr_text();
    ASSERT_EQ(router_->run_in_router({"nft", "-f", "-"},
                                     "table ip intercept {\n"
                                     "  chain prerouting { type nat hook prerouting priority dstnat;\n"
                                     "    iifname \"rt0\" tcp dport 5061 dnat to " +
                                         std::string(RoutedPath::router_client_ip) + ":5061; }\n"
                                     "}\n"),
              0);
    const auto v = run();
    ASSERT_EQ(v.size(), 6u);
    const testsupport::JsonValue& tls = v[5]["Tls"];
    EXPECT_EQ(v[5]["Outcome"].text, "same") << v[5]["Error"].text;
    EXPECT_EQ(v[5]["Error"].text, "");
    EXPECT_TRUE(tls["Reached"].boolean);
    EXPECT_TRUE(tls["Intercepted"].boolean);
    EXPECT_EQ(tls["Fingerprint"].text.size(), 64u);
    EXPECT_EQ(tls["PeerFingerprint"].text.size(), 64u);
    EXPECT_NE(tls["Fingerprint"].text, tls["PeerFingerprint"].text);
    EXPECT_FALSE(has(tls["Subject"].text, "testpeer")) << tls["Subject"].text;
}

// Port 5061 dropped on the way: the handshake never comes, which is silence, not an error;
// the UDP variants are untouched.
TEST_F(AlgVariants, BlockedTlsPortGivesNoReply) {
    start_all(sip_helper(false));
    ASSERT_EQ(router_->run_in_router({"nft", "-f", "-"},
                                     "table ip block {\n"
                                     "  chain forward { type filter hook forward priority filter;\n"
                                     "    tcp dport 5061 drop; }\n"
                                     "}\n"),
              0);
    const auto v = run();
    ASSERT_EQ(v.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(v[i]["Outcome"].text, "same") << i;
    EXPECT_EQ(v[5]["Outcome"].text, "no reply");
    EXPECT_EQ(v[5]["Error"].text, "");
    EXPECT_EQ(v[5]["Sent"].text, "");
    EXPECT_FALSE(v[5]["Tls"]["Reached"].boolean);
    EXPECT_FALSE(v[5]["Tls"]["Intercepted"].boolean);
    EXPECT_EQ(v[5]["Tls"]["PeerFingerprint"].text.size(), 64u);
}

TEST_F(AlgVariants, SecondRunMeanwhileIsRefusedWith409) {
    start_all(sip_helper(false), /*with_peer=*/false);
    auto first = std::async(std::launch::async, [] {
        return testsupport::http_exchange(browser_get("/algVariants"), 60s);
    });
    std::this_thread::sleep_for(500ms);
    const auto second = call(browser_get("/algVariants"), {});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->response.status, 409);
    EXPECT_EQ(second->response.body, "a run is already in progress\n");
    const auto done = first.get();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    // Once the first has ended, the next may run.
    const auto again = call(browser_get("/algVariants"), document_keys);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->response.status, 200);
}

}  // namespace
