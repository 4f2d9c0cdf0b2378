// The Windows build of the agent under Wine, in a private network namespace: the routes
// answer, the probes reach a fake peer, a request is relayed, an option error ends it.
// Wine opens sockets in its wineserver, so the prefix's server is stopped before this
// process enters its namespace (a new one starts inside) and again at the end.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_reader.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/raw_upstream.hpp"
#include "tests/support/udp_peer.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::Datagram;
using testsupport::JsonValue;
using testsupport::UdpPeer;
using testsupport::UdpReply;

// Starts the Windows agent under Wine for each test, asks its HTTP routes from outside and checks
// the JSON documents, the log lines and what the fake peers received. main() prepares Wine and
// enters the private network before any test runs, so the fixed ports are free for the agent and
// the peers. In most tests start() launches the agent, a UdpPeer, a test peer process or a
// RawUpstream plays the far side, and get() and document() fetch the result. A peer must be
// listening before the route that probes it is requested.
const std::string origin = "http://localhost:8080";

// Owns the agent of one test. Peers are locals of the test body, so they are destroyed before the
// fixture and its agent.
class WindowsAgent : public ::testing::Test {
protected:
    // Starts testtool.exe under Wine; Wine starts slowly, so readiness is polled for longer.
    void start(std::vector<std::string> args) {
        // The program to run is the first argument given to the Wine wrapper, ahead of the agent's
        // own options.
        args.insert(args.begin(), TESTTOOL_WINDOWS_EXE);
        agent_ = std::make_unique<AgentProcess>(std::move(args), std::vector<std::string>{},
                                                std::vector<std::string>{}, WINE_RUN);
        // Two waits are needed: the port must be open, and the second start-up line must be
        // logged, because tests read the first two log lines by index.
        ASSERT_TRUE(agent_->wait_listening(120s)) << agent_->stderr_text();
        ASSERT_TRUE(agent_->wait_for_log("testServer: ", 30s));
    }

    // A missing answer is recorded as a failure and replaced by an empty response, so callers can
    // go on to compare fields without checking for a value.
    testsupport::HttpResponse get(const std::string& path) {
        auto r = testsupport::http_exchange(
            testsupport::get_request(path, {"Origin: " + origin}), 120s);
        EXPECT_TRUE(r) << "no answer to " << path;
        return r.value_or(testsupport::HttpResponse{});
    }

    // Checks what the API routes have in common before parsing: status 200 and the caller's origin
    // allowed. Text that is not JSON gives an empty value after the failure is recorded.
    static JsonValue document(const testsupport::HttpResponse& r) {
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
        auto doc = testsupport::parse_json(r.body);
        EXPECT_TRUE(doc) << "not JSON: " << r.body;
        return doc.value_or(JsonValue{});
    }

    bool logged_line_starting(const std::string& start) const {
        for (const std::string& m : agent_->log_messages()) {
            // rfind() with position 0 can match only at the start, so it is a prefix test that
            // does not search the rest of the line.
            if (m.rfind(start, 0) == 0) return true;
        }
        return false;
    }

    // Empty until start() is called, so get() and the log checks come after it.
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(WindowsAgent, PingWithOriginAndLogLines) {
    start({"-udpTestHost", "127.0.0.1"});
    const auto r = get("/ping");
    // The date is the one part that changes from run to run, so it is taken from the response
    // itself. The rest is compared byte for byte, including the order of the headers. If there is
    // no date, the question mark makes the comparison fail.
    const std::string date = r.header("Date").value_or("?");
    EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: " + origin +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + date +
                         "\r\nContent-Length: 5\r\nConnection: close\r\n\r\npong\n");
    // Log lines end in a bare line feed: the console output is not translated.
    const std::string log = agent_->stderr_text();
    EXPECT_EQ(log.find('\r'), std::string::npos);
    const std::vector<std::string> lines = agent_->log_messages();
    // An assertion, not an expectation, because the lines are indexed next.
    ASSERT_GE(lines.size(), 2u) << log;
    EXPECT_EQ(lines[0], "udpTestHost: 127.0.0.1");
    // No test server was given on the command line, so this line shows the built-in default.
    EXPECT_EQ(lines[1], "testServer: https://voiptest.example.com");
}

TEST_F(WindowsAgent, AlgProbeAgainstBase64Peer) {
    start({"-udpTestHost", "127.0.0.1"});
    // The peer answers with the base64 of what it received, so the document must show the same
    // message three times: as sent, as decoded from the answer, and as the raw encoded answer.
    UdpPeer peer("127.0.0.1", {5060}, testsupport::udp_scripts::base64_of_datagram());
    const JsonValue doc = document(get("/algTest"));
    const std::vector<Datagram> got = peer.received();
    // One request to the route sends one datagram; a repeat would show here.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes.rfind("INVITE sip:", 0), 0u);
    EXPECT_EQ(doc["Payload"].text, got[0].bytes);
    EXPECT_EQ(doc["Received"].text, got[0].bytes);
    EXPECT_EQ(doc["ReceivedRaw"].text, testsupport::base64_encode(got[0].bytes));
}

TEST_F(WindowsAgent, CallQualityTestAgainstTheTestPeer) {
    // The Windows paths of the stream: the waitable timer, the receive thread, /version.
    AgentProcess peer({"-addr", "127.0.0.1", "-http", "", "-logEvery", "1"}, {}, {}, TESTPEER_BINARY);
    // The peer is a process of its own and needs time to bind. A stream started before that would
    // lose its first packets.
    ASSERT_TRUE(peer.wait_for_log("udp on")) << peer.stderr_text();
    start({"-udpTestHost", "127.0.0.1"});
    const JsonValue doc = document(get("/mediaTest?seconds=5"));
    // Five seconds at one packet every 20 ms: 5 * 50 = 250. Over loopback none may be lost in
    // either direction.
    EXPECT_EQ(doc["Sent"].number, 250);
    EXPECT_EQ(doc["Up"]["Received"].number, 250);
    EXPECT_EQ(doc["Down"]["Received"].number, 250);
    EXPECT_EQ(doc["PerSecond"].items.size(), 5u);
    // Only the rating for a failed stream is ruled out; which of the others appears is left open.
    EXPECT_NE(doc["Quality"]["Rating"].text, "no media path") << doc["Error"].text;
    // The peer's count is one higher than the 250 packets of the stream.
    EXPECT_TRUE(peer.wait_for_log("media: opened 1, sessions 1, answered 251"));
    EXPECT_EQ(get("/version").body.rfind("testtool ", 0), 0u);
}

TEST_F(WindowsAgent, SipOverTlsThroughSchannelMeetsThePeersOwnCertificate) {
    AgentProcess peer({"-addr", "127.0.0.1", "-http", "", "-logEvery", "1"}, {}, {}, TESTPEER_BINARY);
    ASSERT_TRUE(peer.wait_for_log("tcp port 5061")) << peer.stderr_text();
    start({"-udpTestHost", "127.0.0.1"});
    const JsonValue doc = document(get("/algVariants"));
    // Must hold before the TLS variant is taken by its index, the last of the six.
    ASSERT_EQ(doc["Variants"].items.size(), 6u);
    const JsonValue& v = doc["Variants"].items[5];
    EXPECT_EQ(v["Transport"].text, "TLS");
    // The error text is printed on failure, since the outcome alone would not say which step of
    // the connection went wrong.
    EXPECT_EQ(v["Outcome"].text, "same") << v["Error"].text;
    EXPECT_EQ(v["Error"].text, "");
    EXPECT_TRUE(v["Tls"]["Reached"].boolean);
    EXPECT_FALSE(v["Tls"]["Intercepted"].boolean);
    // The fingerprint of the certificate met on the connection equals the one the peer reports for
    // itself, which is why the connection does not count as intercepted. Sixty-four is the length
    // of a SHA-256 in hex digits.
    EXPECT_EQ(v["Tls"]["Fingerprint"].text, v["Tls"]["PeerFingerprint"].text);
    EXPECT_EQ(v["Tls"]["Fingerprint"].text.size(), 64u);
    EXPECT_EQ(v["Tls"]["Subject"].text, "CN=testpeer");
}

TEST_F(WindowsAgent, NatBehaviorAgainstTheTestPeerWithTwoAddresses) {
    // The unconnected sockets of the route, their wait and the answers' sources, on Windows.
    AgentProcess peer({"-addr", "127.0.0.1", "-stunAddr2", "127.0.0.2", "-http", "", "-logEvery", "1"}, {}, {},
                      TESTPEER_BINARY);
    // Waits for the peer's STUN line, since the route needs both addresses to be answering.
    ASSERT_TRUE(peer.wait_for_log("answer STUN")) << peer.stderr_text();
    start({"-udpTestHost", "127.0.0.1"});
    const JsonValue doc = document(get("/natBehavior"));
    // The second address and the second port together, as the peer announces them.
    EXPECT_EQ(doc["OtherAddress"].text, "127.0.0.2:3479");
    EXPECT_FALSE(doc["BehindNat"].boolean);
    // Loopback has no translation: one socket keeps the same outside address for every
    // destination, and answers from the other address and port arrive.
    EXPECT_EQ(doc["Mapping"].text, "endpoint-independent");
    EXPECT_EQ(doc["Filtering"].text, "endpoint-independent");
    EXPECT_EQ(doc["Runs"].items.size(), 3u);
    EXPECT_EQ(doc["Error"].text, "");
}

TEST_F(WindowsAgent, NetInfoThroughTheIpHelper) {
    // Inside the namespace only loopback is up: the local address towards the peer is
    // loopback's, and the document has every key in its order.
    start({"-udpTestHost", "127.0.0.1"});
    const JsonValue doc = document(get("/netInfo"));
    // A vector comparison, so a missing, extra or moved key fails.
    EXPECT_EQ(doc.keys(), (std::vector<std::string>{"LocalAddress", "Interface", "InterfaceKind", "Gateway",
                                                    "WifiSignal", "WifiRssiDbm", "Ipv6", "Error"}));
    EXPECT_EQ(doc["LocalAddress"].text, "127.0.0.1");
    EXPECT_EQ(doc["Error"].kind, JsonValue::Kind::null);
    // Only the type is checked here, because the value depends on the machine that runs the test.
    EXPECT_EQ(doc["Ipv6"].kind, JsonValue::Kind::boolean);
    EXPECT_EQ(doc["WifiSignal"].kind, JsonValue::Kind::null);
}

TEST_F(WindowsAgent, HostNamesGoThroughTheResolver) {
    {
        SCOPED_TRACE("localhost");
        start({"-udpTestHost", "localhost"});
        // The resolver may give either loopback address first.
        UdpPeer v4("127.0.0.1", {5060}, testsupport::udp_scripts::base64_of_datagram());
        // Both families listen on the port, so the probe finds a peer whichever address it picks.
        // The sum of 1 below also shows that it did not try both.
        UdpPeer v6("::1", {5060}, testsupport::udp_scripts::base64_of_datagram());
        const JsonValue doc = document(get("/algTest"));
        EXPECT_EQ(v4.received().size() + v6.received().size(), 1u);
        EXPECT_EQ(doc["Received"].text, doc["Payload"].text);
        // start() constructs the new agent before the assignment destroys the old one. Without
        // this reset the second agent would meet port 8000 still in use and end.
        agent_.reset();
    }
    {
        SCOPED_TRACE("a name that does not resolve");
        start({"-udpTestHost", "nosuch.invalid"});
        // "no such host", or the resolver's own text after "getaddrinfow: " (not compared);
        // the probe answers 502 with the logged line, and the agent serves on.
        const auto r = get("/portTest");
        EXPECT_EQ(r.status, 502);
        EXPECT_TRUE(r.body.rfind("dial udp: lookup nosuch.invalid: no such host", 0) == 0 ||
                    r.body.rfind("dial udp: lookup nosuch.invalid: getaddrinfow: ", 0) == 0)
            << r.body;
        // The first line of the error body must also be in the log. Cutting at the line feed makes
        // the two comparable, since log messages are single lines.
        EXPECT_TRUE(agent_->wait_for_log(r.body.substr(0, r.body.find('\n'))))
            << agent_->stderr_text();
        EXPECT_EQ(get("/ping").body, "pong\n");
    }
}

TEST_F(WindowsAgent, PortProbeEchoSilenceAndOversizedReply) {
    start({"-udpTestHost", "127.0.0.1"});
    {
        SCOPED_TRACE("every port echoes");
        // Each block has its own peer on the same ports. It goes out of scope at the end of the
        // block and so makes way for the next, while one agent serves all three.
        UdpPeer peer("127.0.0.1", testsupport::probe_ports(), testsupport::udp_scripts::echo());
        const JsonValue doc = document(get("/portTest"));
        EXPECT_TRUE(doc["Success"].boolean);
        EXPECT_EQ(doc["StatusText"].text, "");
        // Ports 15000 to 20000 in steps of 100: 5000 / 100 + 1 = 51, so index 50 is port 20000.
        ASSERT_EQ(doc["PortTests"].items.size(), 51u);
        EXPECT_EQ(doc["PortTests"][50]["Port"].number, 20000);
        EXPECT_EQ(doc["PortTests"][50]["Received"].text, "test payload, port 20000");
    }
    {
        SCOPED_TRACE("15500 is silent");
        // Silent from 15500 upwards, not on that port alone, so a probe that went on after the
        // first failure would still get no answer and would lengthen the list.
        UdpPeer peer("127.0.0.1", testsupport::probe_ports(), [](const Datagram& d) {
            if (d.port >= 15500) return std::vector<UdpReply>{};
            return std::vector<UdpReply>{UdpReply(d.bytes)};
        });
        const JsonValue doc = document(get("/portTest"));
        EXPECT_FALSE(doc["Success"].boolean);
        EXPECT_EQ(doc["StatusText"].text, "Mindst en port (15500) er blokeret!");
        // Probing stops at the first port that fails: 15000 to 15400 answer, and 15500 is the
        // sixth and last entry, with an empty reply.
        ASSERT_EQ(doc["PortTests"].items.size(), 6u);
        EXPECT_EQ(doc["PortTests"][5]["Received"].text, "");
        const auto d = peer.received();
        // Guards the index used for the log line, and shows that no port after the silent one was
        // tried.
        ASSERT_EQ(d.size(), 6u);
        EXPECT_TRUE(agent_->wait_for_log("->127.0.0.1:15500: i/o timeout"));
        // The agent's local port differs from run to run, so it is taken from the sixth datagram
        // the peer saw.
        EXPECT_TRUE(logged_line_starting("read udp 127.0.0.1:" + std::to_string(d[5].from_port) +
                                         "->127.0.0.1:15500: i/o timeout"));
    }
    {
        SCOPED_TRACE("a reply longer than the buffer");
        // The reply is 9000 bytes and the agent's buffer holds 8192. The document keeps the 8192
        // bytes that fitted, but the port counts as failed, so the list ends after this first
        // entry.
        UdpPeer peer("127.0.0.1", testsupport::probe_ports(), [](const Datagram&) {
            return std::vector<UdpReply>{UdpReply(std::string(9000, 'x'))};
        });
        const JsonValue doc = document(get("/portTest"));
        ASSERT_EQ(doc["PortTests"].items.size(), 1u);
        EXPECT_EQ(doc["PortTests"][0]["Received"].text, std::string(8192, 'x'));
        EXPECT_EQ(doc["StatusText"].text, "Mindst en port (15000) er blokeret!");
        // The system's own text after "wsarecv: " is not compared: Wine has its own.
        EXPECT_TRUE(agent_->wait_for_log("->127.0.0.1:15000: wsarecv: "));
    }
}

TEST_F(WindowsAgent, RelaysToTheTestServer) {
    testsupport::RawUpstream upstream(testsupport::upstream_scripts::reply(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nhello\n"));
    start({"-udpTestHost", "127.0.0.1", "-testServer", upstream.url()});
    // The escaped slash and the parameter without a value must reach the test server as they are;
    // decoding and re-encoding the target would change them.
    const auto r = get("/page/a%2Fb?x=1&y");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request line is compared whole, so a rewritten path, query or version fails.
    EXPECT_EQ(requests[0].request_line, "GET /page/a%2Fb?x=1&y HTTP/1.1");
    EXPECT_EQ(requests[0].header("X-Forwarded-For"), "127.0.0.1");
    // The host of the agent that the browser addressed, not that of the test server behind it.
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:8000");
}

TEST_F(WindowsAgent, BrowserLeavingAbandonsTheRelay) {
    testsupport::RawUpstream upstream(testsupport::upstream_scripts::wait_for_close());
    start({"-udpTestHost", "127.0.0.1", "-testServer", upstream.url()});
    {
        // The connection lives in this block only, so the closing brace is what makes the browser
        // leave.
        testsupport::TcpConn browser(8000);
        ASSERT_TRUE(browser.send(testsupport::get_request("/slow")));
        // The request must have reached the test server first; otherwise there would be no relay
        // to abandon when the browser goes.
        ASSERT_TRUE(upstream.wait_requests(1, 60s));
    }  // the browser leaves; the agent notices and closes the test server's connection
    // The upstream script does not answer, so the connection can end only because the agent closes
    // it.
    EXPECT_TRUE(upstream.wait_peer_closes(1, 60s));
    EXPECT_TRUE(agent_->wait_for_log("http: proxy error: context canceled", 30s));
}

// A kept-alive connection between relays waits in the outbound client's poll: its next
// relay, an API request and a request with a body are each served, and a browser that leaves
// while its next relay waits on the test server is seen.
TEST_F(WindowsAgent, KeptAliveConnectionServesEachNextRequest) {
    // Echoes the request line and body, so each response shows which request produced it. For the
    // slow path it sends nothing and waits until the agent closes the connection.
    testsupport::RawUpstream upstream([](testsupport::UpstreamConn& c, const testsupport::ReceivedRequest& req) {
        if (req.request_line.find("/slow") != std::string::npos) {
            if (c.wait_peer_closed(60s)) c.close();
            return;
        }
        // The length must be exact because the connection is kept alive: the reader finds the end
        // of a response by it and not by a close.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(req.request_line.size() + req.body.size()) +
               "\r\n\r\n" + req.request_line + req.body);
    });
    start({"-udpTestHost", "127.0.0.1", "-testServer", upstream.url()});
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n";
    testsupport::TcpConn browser(8000);
    // The order matters: two relays in a row, then a route the agent answers by itself, then
    // relays again, one with a body. All go over one browser connection, so a byte left over from
    // one step would spoil the next.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"GET /one" + host + "\r\n", "GET /one HTTP/1.1"},
        {"GET /two" + host + "\r\n", "GET /two HTTP/1.1"},
        {"GET /ping" + host + "Origin: " + origin + "\r\n\r\n", "pong\n"},
        {"GET /three" + host + "\r\n", "GET /three HTTP/1.1"},
        {"POST /four" + host + "Content-Length: 4\r\n\r\nbody", "POST /four HTTP/1.1body"},
        {"GET /five" + host + "\r\n", "GET /five HTTP/1.1"},
    };
    for (const auto& [request, body] : steps) {
        ASSERT_TRUE(browser.send(request));
        auto r = browser.read_response(60s);
        ASSERT_TRUE(r) << request;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, body);
        std::this_thread::sleep_for(100ms);  // the connection waits idle
    }
    ASSERT_TRUE(browser.send("GET /slow" + host + "\r\n"));
    // The ping was answered by the agent and did not reach the upstream, so the count is 6 - 1 +
    // 1, which equals the number of steps again.
    ASSERT_TRUE(upstream.wait_requests(steps.size(), 60s));  // five relays, then the slow one
    // Leaves while the slow relay is pending, on a connection that has already served six
    // requests.
    browser.close();
    EXPECT_TRUE(upstream.wait_peer_closes(1, 60s));
    EXPECT_TRUE(agent_->wait_for_log("http: proxy error: context canceled", 30s));
}

TEST_F(WindowsAgent, SecondAgentEndsOnTheBusyPort) {
    start({"-udpTestHost", "127.0.0.1"});
    // Built directly and not with start(), which would wait for it to listen and would replace the
    // first agent.
    AgentProcess second({TESTTOOL_WINDOWS_EXE, "-udpTestHost", "127.0.0.1"}, {}, {}, WINE_RUN);
    EXPECT_EQ(second.wait_exit(120s), 1);
    const std::vector<std::string> lines = second.log_messages();
    // The two start-up lines come before the attempt to listen, so the bind error is the third
    // line. The system's own text after it is not compared.
    ASSERT_EQ(lines.size(), 3u) << second.stderr_text();
    EXPECT_EQ(lines[2].rfind("listen tcp 127.0.0.1:8000: bind: ", 0), 0u) << lines[2];
    EXPECT_EQ(get("/ping").body, "pong\n");  // the first one serves on
}

// Uses no fixture, because this agent ends before it listens and there is nothing to wait for or
// connect to.
TEST(WindowsAgentOptions, UnknownOptionEndsWithStatus2AndUsage) {
    AgentProcess agent({TESTTOOL_WINDOWS_EXE, "-bogus"}, {}, {}, WINE_RUN);
    EXPECT_EQ(agent.wait_exit(120s), 2);
    const std::string text = agent.stderr_text();
    // The error must be the very first output, with the usage directly after it.
    EXPECT_EQ(text.rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u) << text;
    EXPECT_NE(text.find("  -udpTestHost string\n"), std::string::npos) << text;
}

}  // namespace

// Sets up the surroundings that the tests take for granted, in a fixed order: prepare Wine, enter
// the private network, then set the test host names. A failed preparation ends with 1 and failed
// host names with 2, before any test has run.
int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        // Listing the tests needs neither Wine nor a namespace, so the set-up is skipped. The
        // arguments are read before InitGoogleTest(), which removes the flags it knows. Comparing
        // 18 characters also accepts the form with a value after the flag.
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    }
    if (!listing) {
        if (std::system(WINE_RUN " --prepare") != 0) return 1;
        testsupport::enter_private_network();
        if (!testsupport::use_test_hosts()) return 2;
    }
    // Some tests close connections while the other side may still write. With the signal ignored
    // such a write returns an error and does not end the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    // Kept in a variable so that stopping Wine comes after the tests and does not change the exit
    // status.
    const int rc = RUN_ALL_TESTS();
    if (!listing) (void)std::system(WINE_RUN " --stop");
    return rc;
}
