// /algTest against a fake test peer on port 5060 in the test's own network namespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/probe_fixture.hpp"
#include "tests/support/udp_peer.hpp"

namespace {

using namespace std::chrono_literals;
using probetest::browser_get;
using probetest::ProbeAnswer;
using testsupport::Datagram;
using testsupport::UdpPeer;
using testsupport::UdpReply;

// call() compares the whole list with the keys of a status-200 body, so an extra key fails a probe
// just as a missing one does.
const std::vector<std::string> alg_keys = {"Payload", "Received", "ReceivedRaw"};

// Most tests follow one order: start() launches the agent, a UdpPeer on port 5060 is given its
// reply script, probe() makes the HTTP request, and then the JSON answer, the datagram the peer
// saw and the agent's log are compared with each other. The socket's local port differs per probe,
// so expected log lines are built from the received datagram.
class AlgProbe : public probetest::ProbeTest {
protected:
    std::optional<ProbeAnswer> probe() { return call(browser_get("/algTest"), alg_keys); }

    // The probe's first log line, for the socket that sent this datagram.
    static std::string start_line(const Datagram& d) {
        return "starting test. localAddr: " + d.from_ip + ":" + std::to_string(d.from_port);
    }

    // An IPv6 address is recognised by its colon and put in brackets, as in [::1]:40000, whereas
    // start_line leaves it bare. The peer text is used as given, so a caller must bracket an IPv6
    // peer itself.
    static std::string timeout_line(const Datagram& d, const std::string& peer) {
        const std::string local = d.from_ip.find(':') == std::string::npos
                                      ? d.from_ip
                                      : "[" + d.from_ip + "]";
        return "read udp " + local + ":" + std::to_string(d.from_port) + "->" + peer +
               ": i/o timeout";
    }

    // The INVITE as the peer received it, which must also be the reported Payload.
    static Datagram only_invite(const UdpPeer& peer, const ProbeAnswer& a) {
        // Read only after probe() has returned, so the count covers the whole exchange and a
        // resent INVITE would fail it.
        const std::vector<Datagram> got = peer.received();
        EXPECT_EQ(got.size(), 1u);
        // The expectations here don't stop the test, so an empty Datagram is returned rather than
        // indexing an empty vector; the caller's own comparisons then go on with blank fields.
        if (got.empty()) return {};
        EXPECT_EQ(a.doc["Payload"].text, got[0].bytes);
        EXPECT_EQ(got[0].bytes.rfind("INVITE sip:6000@", 0), 0u);
        return got[0];
    }
};

// The last piece gets a CR LF too: 80 characters at width 76 become 76, CR LF, 4, CR LF. The width
// must not be 0, or the loop would never advance; callers send the unbroken text in that case.
std::string with_crlf_every(const std::string& text, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + "\r\n";
    return out;
}

TEST_F(AlgProbe, Base64ReplyIsDecoded) {
    struct Case {
        const char* name;
        std::size_t line_width;  // 0: one line
    };
    for (const Case c : {Case{"one line", 0}, Case{"broken by CR LF", 76}}) {
        SCOPED_TRACE(c.name);
        start("127.0.0.1");
        UdpPeer peer("127.0.0.1", {5060}, [&c](const Datagram& d) {
            const std::string b64 = testsupport::base64_encode(d.bytes);
            return std::vector<UdpReply>{
                UdpReply(c.line_width == 0 ? b64 : with_crlf_every(b64, c.line_width))};
        });
        const auto a = probe();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->response.status, 200);
        const Datagram invite = only_invite(peer, *a);
        EXPECT_EQ(a->doc["Received"].text, invite.bytes);
        const std::string b64 = testsupport::base64_encode(invite.bytes);
        // The raw field must keep the line breaks exactly as sent, although the decoded field
        // above comes out the same with or without them.
        EXPECT_EQ(a->doc["ReceivedRaw"].text, c.line_width == 0 ? b64 : with_crlf_every(b64, 76));
        // The INVITE names the socket's real local address; nothing else is logged.
        EXPECT_EQ(invite.bytes.rfind("INVITE sip:6000@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                         std::to_string(invite.from_port) + ";rport;branch=",
                                     0),
                  0u);
        EXPECT_EQ(probe_log(1), std::vector<std::string>{start_line(invite)});
        // Destroys this agent before the next round. start() alone would construct the new
        // AgentProcess first and drop the old one only on assignment.
        agent_.reset();
    }
}

TEST_F(AlgProbe, NoReplyWaitsFiveSecondsAndAnswersEmpty) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", {5060}, testsupport::udp_scripts::silent());
    const auto a = probe();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, 200);
    const Datagram invite = only_invite(peer, *a);
    EXPECT_EQ(a->doc["Received"].text, "");
    EXPECT_EQ(a->doc["ReceivedRaw"].text, "");
    // Looks at the body text itself, which pins both fields as present, empty and last in the
    // object, in this order.
    EXPECT_NE(a->response.body.find(R"(,"Received":"","ReceivedRaw":""})"), std::string::npos);
    EXPECT_EQ(probe_log(2), (std::vector<std::string>{start_line(invite),
                                                      timeout_line(invite, "127.0.0.1:5060")}));
    expect_one_wait(a->elapsed);
}

TEST_F(AlgProbe, PortUnreachableStillWaitsTheFullFiveSeconds) {
    // Nothing listens on 5060: the kernel answers the INVITE with an ICMP port-unreachable.
    start("127.0.0.1");
    // With no UdpPeer there is no datagram to take the local port from, so the log lines below are
    // matched by their beginning and end only. The second must report a timeout, not a refused
    // connection.
    const auto a = probe();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, 200);
    EXPECT_EQ(a->doc["Received"].text, "");
    EXPECT_EQ(a->doc["ReceivedRaw"].text, "");
    const std::vector<std::string> log = probe_log(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("starting test. localAddr: 127.0.0.1:", 0), 0u);
    EXPECT_EQ(log[1].rfind("read udp 127.0.0.1:", 0), 0u) << log[1];
    EXPECT_NE(log[1].find("->127.0.0.1:5060: i/o timeout"), std::string::npos) << log[1];
    expect_one_wait(a->elapsed);
}

TEST_F(AlgProbe, RepliesFromAnotherSourceAreNeverRead) {
    struct Case {
        const char* name;
        UdpReply reply;
    };
    // QUJD is valid base64 for ABC, so if either reply were read, Received would be non-empty and
    // the timeout line would be missing.
    const Case cases[] = {{"another port of the peer", UdpReply("QUJD").from_port(5061)},
                          {"another address", UdpReply("QUJD").from_ip("127.0.0.2")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("127.0.0.1");
        UdpPeer peer("127.0.0.1", {5060},
                     [&c](const Datagram&) { return std::vector<UdpReply>{c.reply}; });
        const auto a = probe();
        ASSERT_TRUE(a);
        const Datagram invite = only_invite(peer, *a);
        EXPECT_EQ(a->doc["Received"].text, "");
        EXPECT_EQ(a->doc["ReceivedRaw"].text, "");
        EXPECT_EQ(probe_log(2), (std::vector<std::string>{start_line(invite),
                                                          timeout_line(invite, "127.0.0.1:5060")}));
        agent_.reset();
    }
}

TEST_F(AlgProbe, OnlyTheFirstOfTwoRepliesIsRead) {
    start("127.0.0.1");
    // The second reply is valid base64 as well, so reading it in place of the first, or appending
    // it, would change Received.
    UdpPeer peer("127.0.0.1", {5060}, [](const Datagram& d) {
        return std::vector<UdpReply>{UdpReply(testsupport::base64_encode(d.bytes)),
                                     UdpReply("c2Vjb25k")};
    });
    const auto a = probe();
    ASSERT_TRUE(a);
    const Datagram invite = only_invite(peer, *a);
    EXPECT_EQ(a->doc["Received"].text, invite.bytes);
    EXPECT_EQ(probe_log(1), std::vector<std::string>{start_line(invite)});
}

TEST_F(AlgProbe, EmptyReplyLogsNothing) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", {5060}, testsupport::udp_scripts::reply(""));
    const auto a = probe();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, 200);
    const Datagram invite = only_invite(peer, *a);
    EXPECT_EQ(a->doc["Received"].text, "");
    EXPECT_EQ(a->doc["ReceivedRaw"].text, "");
    // The JSON is the same as when no reply comes; the log tells them apart. An empty datagram
    // ends the wait, so there is no timeout line.
    EXPECT_EQ(probe_log(1), std::vector<std::string>{start_line(invite)});
}

TEST_F(AlgProbe, SipResponseAsReplyLogsTheDecodeFault) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", {5060},
                 testsupport::udp_scripts::reply("SIP/2.0 200 OK\r\nVia: x\r\n\r\n"));
    const auto a = probe();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, 200);
    const Datagram invite = only_invite(peer, *a);
    EXPECT_NE(a->response.body.find(R"("Received":"H\ufffd\ufffd","ReceivedRaw":"SIP/2.0 200 OK\r\nVia: x\r\n\r\n"})"),
              std::string::npos)
        << a->response.body;
    // Counting from 0, byte 5 is the dot in SIP/2.0, the first character outside the base64
    // alphabet. What was decoded before it is still reported.
    EXPECT_EQ(probe_log(2), (std::vector<std::string>{start_line(invite),
                                                      "illegal base64 data at input byte 5"}));
}

TEST_F(AlgProbe, OversizedReplyKeepsItsFirst8192Bytes) {
    start("127.0.0.1");
    std::string big;
    while (big.size() < 9000) big += "QUJD";
    UdpPeer peer("127.0.0.1", {5060}, testsupport::udp_scripts::reply(big));
    const auto a = probe();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, 200);
    const Datagram invite = only_invite(peer, *a);
    EXPECT_EQ(a->doc["ReceivedRaw"].text, big.substr(0, 8192));
    std::string abc;
    // 8192 is a multiple of 4, so the cut falls between groups: 2048 whole QUJD groups decode to
    // 6144 bytes with no decode fault.
    for (int i = 0; i < 8192 / 4; ++i) abc += "ABC";
    EXPECT_EQ(a->doc["Received"].text, abc);
    const std::vector<std::string> log = probe_log(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], start_line(invite));
    const std::string prefix = "read udp 127.0.0.1:" + std::to_string(invite.from_port) +
                               "->127.0.0.1:5060: ";
    // The system's error text after the prefix is left open; the next check only rules out a
    // timeout. The kept bytes are decoded despite this read error.
    EXPECT_EQ(log[1].rfind(prefix, 0), 0u) << log[1];
    EXPECT_EQ(log[1].find("i/o timeout"), std::string::npos) << log[1];
}

TEST_F(AlgProbe, BracketedIpv6Host) {
    // The agent gets the host in brackets, while the peer binds to the bare address.
    start("[::1]");
    UdpPeer peer("::1", {5060}, testsupport::udp_scripts::base64_of_datagram());
    const auto a = probe();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, 200);
    const Datagram invite = only_invite(peer, *a);
    EXPECT_EQ(a->doc["Received"].text, invite.bytes);
    EXPECT_EQ(invite.from_ip, "::1");
    // The local address text has no brackets; the SDP still says IP4.
    const std::string local = "::1:" + std::to_string(invite.from_port);
    EXPECT_EQ(probe_log(1), std::vector<std::string>{"starting test. localAddr: " + local});
    EXPECT_EQ(invite.bytes.rfind("INVITE sip:6000@[::1] SIP/2.0\nVia: SIP/2.0/UDP " + local + ";", 0),
              0u);
    // The SIP URIs carry the bracketed host, unlike the Via and c= lines, which carry the bare
    // local address.
    EXPECT_NE(invite.bytes.find("\nTo: <sip:6000@[::1]>\n"), std::string::npos);
    EXPECT_NE(invite.bytes.find("\nc=IN IP4 ::1\n"), std::string::npos);
}

TEST_F(AlgProbe, FailedConnectAnswers502AndTheAgentGoesOn) {
    // Without a reachable resolver the lookup fails with the resolver's own text.
    expect_dial_failures({{"nosuchhost.invalid", "dial udp: lookup nosuchhost.invalid: "},
                          {"::1", "dial udp: address ::1:5060: too many colons in address"}},
                         [this] { return probe(); });
}

TEST_F(AlgProbe, MethodQueryAndBodyChangeNothing) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", {5060}, testsupport::udp_scripts::base64_of_datagram());
    const std::string requests[] = {
        probetest::browser_request("POST", "/algTest?x=1&y=2", "a=b"),
        probetest::browser_request("OPTIONS", "/algTest", ""),
        probetest::browser_request("DELETE", "/algTest?", "ignored"),
    };
    // One agent and one peer serve all three requests, so the peer's datagrams add up. Waiting for
    // the running total makes back() this request's INVITE; only_invite would fail from the second
    // request on, as it demands exactly one.
    std::size_t sent = 0;
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, request.find('\r')));
        const auto a = call(request, alg_keys);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->response.status, 200);
        ASSERT_TRUE(peer.wait_received(++sent, 1s));
        const Datagram invite = peer.received().back();
        EXPECT_EQ(a->doc["Payload"].text, invite.bytes);
        EXPECT_EQ(a->doc["Received"].text, invite.bytes);
    }
}

}  // namespace
