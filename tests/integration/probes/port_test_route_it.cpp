// /portTest against a fake echo peer on the ports 15000 to 20000 in the test's own network
// namespace.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/integration/probe_fixture.hpp"
#include "tests/support/udp_peer.hpp"

namespace {

using namespace std::chrono_literals;
using probetest::browser_get;
using probetest::ProbeAnswer;
using testsupport::Datagram;
using testsupport::JsonValue;
using testsupport::UdpPeer;
using testsupport::UdpReply;

const std::vector<std::string> port_keys = {"PortTests", "StatusText", "Success"};

std::string payload(int port) { return "test payload, port " + std::to_string(port); }

class PortProbe : public probetest::ProbeTest {
protected:
    std::optional<ProbeAnswer> probe() { return call(browser_get("/portTest"), port_keys); }

    // Entries for the ports from 15000 on: all but the last matched, the last holds `last`.
    static void expect_entries(const JsonValue& doc, std::size_t count, const std::string& last) {
        const JsonValue& tests = doc["PortTests"];
        ASSERT_EQ(tests.kind, JsonValue::Kind::array);
        ASSERT_EQ(tests.items.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            const int port = 15000 + 100 * static_cast<int>(i);
            EXPECT_EQ(tests[i].keys(), (std::vector<std::string>{"Port", "Send", "Received"}));
            EXPECT_EQ(tests[i]["Port"].kind, JsonValue::Kind::number);
            EXPECT_EQ(tests[i]["Port"].number, port);
            EXPECT_EQ(tests[i]["Send"].text, payload(port));
            EXPECT_EQ(tests[i]["Received"].text, i + 1 == count ? last : payload(port)) << port;
        }
    }

    static void expect_failed_at(const JsonValue& doc, int port) {
        EXPECT_EQ(doc["Success"].kind, JsonValue::Kind::boolean);
        EXPECT_FALSE(doc["Success"].boolean);
        EXPECT_EQ(doc["StatusText"].text,
                  "Mindst en port (" + std::to_string(port) + ") er blokeret!");
    }

    static void expect_all_passed(const JsonValue& doc) {
        expect_entries(doc, 51, payload(20000));
        EXPECT_EQ(doc["Success"].kind, JsonValue::Kind::boolean);
        EXPECT_TRUE(doc["Success"].boolean);
        EXPECT_EQ(doc["StatusText"].kind, JsonValue::Kind::string);
        EXPECT_EQ(doc["StatusText"].text, "");
    }
};

TEST_F(PortProbe, EchoOnEveryPortPasses) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", testsupport::probe_ports(), testsupport::udp_scripts::echo());
    const auto a = probe();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, 200);
    expect_all_passed(a->doc);
    EXPECT_EQ(probe_log(0), std::vector<std::string>{});
    // One datagram per port, in order, each from a socket of its own.
    const std::vector<Datagram> got = peer.received();
    ASSERT_EQ(got.size(), 51u);
    std::map<std::uint16_t, int> source_ports;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].port, 15000 + 100 * i);
        EXPECT_EQ(got[i].bytes, payload(got[i].port));
        ++source_ports[got[i].from_port];
    }
    EXPECT_EQ(source_ports.size(), 51u);
}

TEST_F(PortProbe, NoReplyAtTheFirstPort) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", testsupport::probe_ports(), testsupport::udp_scripts::silent());
    const auto a = probe();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, 200);
    EXPECT_EQ(a->response.body,
              R"({"PortTests":[{"Port":15000,"Send":"test payload, port 15000","Received":""}],)"
              R"("StatusText":"Mindst en port (15000) er blokeret!","Success":false})");
    const std::vector<Datagram> got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(probe_log(1), std::vector<std::string>{"read udp 127.0.0.1:" +
                                                    std::to_string(got[0].from_port) +
                                                    "->127.0.0.1:15000: i/o timeout"});
    expect_one_wait(a->elapsed);
}

TEST_F(PortProbe, SilenceAt15500AfterFiveEchoes) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", testsupport::probe_ports(), [](const Datagram& d) {
        if (d.port >= 15500) return std::vector<UdpReply>{};
        return std::vector<UdpReply>{UdpReply(d.bytes)};
    });
    const auto a = probe();
    ASSERT_TRUE(a);
    expect_entries(a->doc, 6, "");
    expect_failed_at(a->doc, 15500);
    const std::vector<std::string> log = probe_log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("->127.0.0.1:15500: i/o timeout"), std::string::npos) << log[0];
}

TEST_F(PortProbe, DifferentReplyFailsItsPortAtOnceWithoutLogLine) {
    struct Case {
        const char* name;
        std::string (*reply)(const std::string& sent);
    };
    const Case cases[] = {
        {"trailing line end", [](const std::string& s) { return s + "\n"; }},
        {"other letter case", [](const std::string&) { return std::string("Test payload, port 15000"); }},
        {"empty", [](const std::string&) { return std::string(); }},
        {"other bytes", [](const std::string&) { return std::string("x\0\xff\"<", 5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("127.0.0.1");
        UdpPeer peer("127.0.0.1", testsupport::probe_ports(), [&c](const Datagram& d) {
            return std::vector<UdpReply>{UdpReply(c.reply(d.bytes))};
        });
        const auto a = probe();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->response.status, 200);
        const std::string reply = c.reply(payload(15000));
        // The reader turns each invalid byte back into U+FFFD.
        std::string as_read;
        for (char ch : reply) as_read += ch == '\xff' ? std::string("\xef\xbf\xbd") : std::string(1, ch);
        expect_entries(a->doc, 1, as_read);
        expect_failed_at(a->doc, 15000);
        EXPECT_EQ(probe_log(0), std::vector<std::string>{});
        agent_.reset();
    }
}

TEST_F(PortProbe, PortUnreachableStillWaitsItsFiveSeconds) {
    // Nothing listens on 15000: the kernel answers with an ICMP port-unreachable.
    start("127.0.0.1");
    const auto a = probe();
    ASSERT_TRUE(a);
    expect_entries(a->doc, 1, "");
    expect_failed_at(a->doc, 15000);
    const std::vector<std::string> log = probe_log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("read udp 127.0.0.1:", 0), 0u) << log[0];
    EXPECT_NE(log[0].find("->127.0.0.1:15000: i/o timeout"), std::string::npos) << log[0];
    expect_one_wait(a->elapsed);
}

TEST_F(PortProbe, OversizedReplyFailsWithItsFirst8192Bytes) {
    start("127.0.0.1");
    std::string big(9000, 'a');
    big.replace(8188, 8, "<edge>=!");
    UdpPeer peer("127.0.0.1", testsupport::probe_ports(), testsupport::udp_scripts::reply(big));
    const auto a = probe();
    ASSERT_TRUE(a);
    expect_entries(a->doc, 1, big.substr(0, 8192));
    expect_failed_at(a->doc, 15000);
    const std::vector<std::string> log = probe_log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("read udp 127.0.0.1:", 0), 0u) << log[0];
    EXPECT_NE(log[0].find("->127.0.0.1:15000: "), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find("i/o timeout"), std::string::npos) << log[0];
}

TEST_F(PortProbe, LateRepliesNeverCountForTheNextPort) {
    // 15000 answers three times, the last copies when the probe has moved on; 15100 answers
    // only after a while. Each port reads its own socket, so every port still matches.
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", testsupport::probe_ports(), [](const Datagram& d) {
        if (d.port == 15000) {
            return std::vector<UdpReply>{UdpReply(d.bytes), UdpReply(d.bytes),
                                         UdpReply(d.bytes).after(200ms)};
        }
        if (d.port == 15100) return std::vector<UdpReply>{UdpReply(d.bytes).after(500ms)};
        return std::vector<UdpReply>{UdpReply(d.bytes)};
    });
    const auto a = probe();
    ASSERT_TRUE(a);
    expect_all_passed(a->doc);
    EXPECT_EQ(probe_log(0), std::vector<std::string>{});
}

TEST_F(PortProbe, HostFormsThatReachThePeer) {
    struct Case {
        const char* host;
        const char* peer_ip;
    };
    for (const Case c : {Case{"", "127.0.0.1"}, Case{"[::1]", "::1"}, Case{"localhost", "127.0.0.1"}}) {
        SCOPED_TRACE(std::string("udpTestHost '") + c.host + "'");
        start(c.host);
        UdpPeer peer(c.peer_ip, testsupport::probe_ports(), testsupport::udp_scripts::echo());
        const auto a = probe();
        ASSERT_TRUE(a);
        expect_all_passed(a->doc);
        const std::vector<Datagram> got = peer.received();
        ASSERT_EQ(got.size(), 51u);
        EXPECT_EQ(got[0].from_ip, c.peer_ip);
        agent_.reset();
    }
}

TEST_F(PortProbe, TwoProbesAtOnceEachReportTheirOwn) {
    // The first datagram to reach 15300 is echoed, the second is not: one probe passes, the
    // other fails there, while both run side by side.
    start("127.0.0.1");
    std::mutex lock;
    int seen_15300 = 0;
    UdpPeer peer("127.0.0.1", testsupport::probe_ports(), [&](const Datagram& d) {
        if (d.port == 15300) {
            std::lock_guard<std::mutex> hold(lock);
            if (++seen_15300 > 1) return std::vector<UdpReply>{};
        }
        return std::vector<UdpReply>{UdpReply(d.bytes).after(20ms)};
    });
    auto first = std::async(std::launch::async, [this] { return probe(); });
    auto second = std::async(std::launch::async, [this] { return probe(); });
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    const JsonValue& passed = a->doc["Success"].boolean ? a->doc : b->doc;
    const JsonValue& failed = a->doc["Success"].boolean ? b->doc : a->doc;
    expect_all_passed(passed);
    expect_entries(failed, 4, "");
    expect_failed_at(failed, 15300);
    EXPECT_EQ(peer.received().size(), 51u + 4u);
}

TEST_F(PortProbe, FailedConnectAnswers502AndTheAgentGoesOn) {
    expect_dial_failures({{"nosuchhost.invalid", "dial udp: lookup nosuchhost.invalid: "},
                          {"::1", "dial udp: address ::1:15000: too many colons in address"}},
                         [this] { return probe(); });
}

TEST_F(PortProbe, AnyMethodQueryOrBodyRunsTheFullProbe) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", testsupport::probe_ports(), testsupport::udp_scripts::echo());
    for (const std::string& request :
         {probetest::browser_request("POST", "/portTest?full=0", "stop=15000"),
          probetest::browser_request("OPTIONS", "/portTest", ""),
          probetest::browser_request("PUT", "/portTest?a", "{\"x\":1}")}) {
        SCOPED_TRACE(request.substr(0, request.find('\r')));
        const auto a = call(request, port_keys);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->response.status, 200);
        expect_all_passed(a->doc);
    }
    EXPECT_EQ(peer.received().size(), 3u * 51u);
}

}  // namespace
