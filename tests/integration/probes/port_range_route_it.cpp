// /portRange: against a scripted peer in the test's namespace (retries, late and changed
// echoes, the live lines, one run at a time, a browser that leaves), and against the real
// test peer behind a router with seeded random loss or ports the router drops.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/probe_fixture.hpp"
#include "tests/support/udp_peer.hpp"

namespace {

using namespace std::chrono_literals;
using probetest::browser_get;
using testsupport::AgentProcess;
using testsupport::Datagram;
using testsupport::JsonValue;
using testsupport::RoutedPath;
using testsupport::UdpPeer;
using testsupport::UdpReply;

const std::vector<std::string> document_keys = {"Ports", "Blocked", "Changed", "Tries", "WaitMs",
                                                "Success", "Verdict", "Advice"};
const std::vector<std::string> entry_keys = {"Port", "State", "Tries", "Received"};

std::string payload(int port) { return "test payload, port " + std::to_string(port); }

std::vector<std::string> lines_of(const std::string& body) {
    std::vector<std::string> lines;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> texts(const JsonValue& list) {
    std::vector<std::string> out;
    for (const JsonValue& item : list.items) out.push_back(item.text);
    return out;
}

// The final states by port.
std::map<int, std::pair<std::string, int>> states(const JsonValue& doc) {
    std::map<int, std::pair<std::string, int>> out;
    for (const JsonValue& p : doc["Ports"].items) {
        out[static_cast<int>(p["Port"].number)] = {p["State"].text, static_cast<int>(p["Tries"].number)};
    }
    return out;
}

// A streamed run: its progress lines parsed, and the final document.
struct Streamed {
    std::vector<JsonValue> lines;
    JsonValue doc;
};

std::optional<Streamed> streamed(const testsupport::HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.chunked);
    if (r.body.empty() || r.body.back() != '\n') {
        ADD_FAILURE() << "no line end after the document: " << r.body;
        return std::nullopt;
    }
    Streamed out;
    const std::vector<std::string> lines = lines_of(r.body);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::optional<JsonValue> v = testsupport::parse_json(lines[i]);
        if (!v) {
            ADD_FAILURE() << "not JSON: " << lines[i];
            return std::nullopt;
        }
        if (i + 1 == lines.size()) {
            EXPECT_EQ(v->keys(), document_keys);
            out.doc = std::move(*v);
        } else {
            EXPECT_EQ(v->keys(), entry_keys) << lines[i];
            out.lines.push_back(std::move(*v));
        }
    }
    return out;
}

using PortRange = probetest::ProbeTest;

TEST_F(PortRange, OnlyPortsSilentInEveryTryAreBlockedAndNamedAsRanges) {
    start("127.0.0.1");
    auto seen = std::make_shared<std::map<std::uint16_t, int>>();
    UdpPeer peer("127.0.0.1", testsupport::probe_ports(), [seen](const Datagram& d) {
        const int n = ++(*seen)[d.port];
        if (d.port >= 16100 && d.port <= 16300) return std::vector<UdpReply>{};
        if (d.port == 17000 && n <= 2) return std::vector<UdpReply>{};  // two datagrams lost
        if (d.port == 18000) return std::vector<UdpReply>{UdpReply("TEST PAYLOAD")};
        // Only the first try is echoed, late, past its wait: it still counts.
        if (d.port == 19000) {
            return n == 1 ? std::vector<UdpReply>{UdpReply(d.bytes).after(1300ms)} : std::vector<UdpReply>{};
        }
        return std::vector<UdpReply>{UdpReply(d.bytes)};
    });

    testsupport::TcpConn conn(8000);
    ASSERT_TRUE(conn.send(browser_get("/portRange?stream=1")));
    // Live: the first port's line comes while most ports have not been tried yet.
    ASSERT_TRUE(conn.wait_for_bytes(R"({"Port":15000,"State":"open","Tries":1,"Received":""})"));
    EXPECT_LT(peer.received().size(), 40u);
    const std::optional<testsupport::HttpResponse> r = conn.read_response(120s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://localhost:8080");
    const std::optional<Streamed> s = streamed(*r);
    ASSERT_TRUE(s);

    // 17000's lines: two retries as they go out, then open.
    std::vector<std::pair<std::string, int>> of_17000;
    for (const JsonValue& l : s->lines) {
        if (l["Port"].number == 17000) of_17000.emplace_back(l["State"].text, static_cast<int>(l["Tries"].number));
    }
    EXPECT_EQ(of_17000, (std::vector<std::pair<std::string, int>>{{"retrying", 2}, {"retrying", 3}, {"open", 3}}));
    // Every port resolves in exactly one line.
    std::map<int, int> resolved;
    for (const JsonValue& l : s->lines) {
        if (l["State"].text != "retrying") ++resolved[static_cast<int>(l["Port"].number)];
    }
    EXPECT_EQ(resolved.size(), 51u);
    for (const auto& [port, count] : resolved) EXPECT_EQ(count, 1) << port;

    const JsonValue& doc = s->doc;
    ASSERT_EQ(doc["Ports"].items.size(), 51u);
    for (std::size_t i = 0; i < 51; ++i) EXPECT_EQ(doc["Ports"][i]["Port"].number, 15000 + 100 * static_cast<int>(i));
    const auto st = states(doc);
    EXPECT_EQ(st.at(15000), std::make_pair(std::string("open"), 1));
    EXPECT_EQ(st.at(16100), std::make_pair(std::string("blocked"), 5));
    EXPECT_EQ(st.at(16300), std::make_pair(std::string("blocked"), 5));
    EXPECT_EQ(st.at(17000), std::make_pair(std::string("open"), 3));
    EXPECT_EQ(st.at(18000), std::make_pair(std::string("changed"), 5));
    EXPECT_EQ(st.at(19000).first, "open");
    EXPECT_EQ(doc["Ports"][30]["Received"].text, "TEST PAYLOAD");
    EXPECT_EQ(texts(doc["Blocked"]), std::vector<std::string>{"16100-16300"});
    EXPECT_EQ(texts(doc["Changed"]), std::vector<std::string>{"18000"});
    EXPECT_EQ(doc["Tries"].number, 5);
    EXPECT_EQ(doc["WaitMs"].number, 1000);
    EXPECT_FALSE(doc["Success"].boolean);
    EXPECT_EQ(doc["Verdict"].text,
              "UDP ports 16100-16300 stayed silent in 5 tries each, 1 s apart: blocked on the way to the test peer. "
              "The echo on port 18000 came back changed: a device on the way rewrites UDP. 47 of 51 ports passed.");
    EXPECT_NE(doc["Advice"].text.find("Open UDP ports 16100-16300"), std::string::npos) << doc["Advice"].text;

    // Each try is the port's own payload from the port's one socket.
    std::map<std::uint16_t, std::vector<std::uint16_t>> sources;
    for (const Datagram& d : peer.received()) {
        EXPECT_EQ(d.bytes, payload(d.port));
        sources[d.port].push_back(d.from_port);
    }
    EXPECT_EQ(sources[16200].size(), 5u);
    EXPECT_EQ(sources[17000].size(), 3u);
    EXPECT_EQ(sources[15500].size(), 1u);
    for (const auto& [port, from] : sources) {
        for (std::uint16_t f : from) EXPECT_EQ(f, from.front()) << port;
    }
    EXPECT_EQ(probe_log(0), std::vector<std::string>{});
}

TEST_F(PortRange, WithoutStreamTheDocumentAloneAndOneRunAtATime) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", testsupport::probe_ports(), testsupport::udp_scripts::echo());
    auto first = std::async(std::launch::async, [this] { return call(browser_get("/portRange"), document_keys); });
    ASSERT_TRUE(peer.wait_received(1));
    const auto busy = testsupport::http_exchange(browser_get("/portRange?stream=1"));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 409);
    EXPECT_EQ(busy->body, "a run is already in progress\n");
    // The one-shot probe is not held up by it.
    const auto shot = call(browser_get("/portTest"), {"PortTests", "StatusText", "Success"});
    ASSERT_TRUE(shot);
    EXPECT_TRUE(shot->doc["Success"].boolean);

    const auto a = first.get();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->response.status, 200);
    EXPECT_TRUE(a->doc["Success"].boolean);
    EXPECT_EQ(texts(a->doc["Blocked"]), std::vector<std::string>{});
    EXPECT_EQ(a->doc["Advice"].text, "");
    for (const auto& [port, state] : states(a->doc)) EXPECT_EQ(state, std::make_pair(std::string("open"), 1)) << port;
}

TEST_F(PortRange, ARunEndsWhenTheBrowserLeaves) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", testsupport::probe_ports(), testsupport::udp_scripts::silent());
    {
        testsupport::TcpConn conn(8000);
        ASSERT_TRUE(conn.send(browser_get("/portRange?stream=1")));
        ASSERT_TRUE(peer.wait_received(3));
    }
    std::this_thread::sleep_for(700ms);
    const std::size_t after_leaving = peer.received().size();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(peer.received().size(), after_leaving);
    EXPECT_LT(after_leaving, 20u);
    // The run is over: the next one starts.
    testsupport::TcpConn next(8000);
    ASSERT_TRUE(next.send(browser_get("/portRange?stream=1")));
    ASSERT_TRUE(peer.wait_received(after_leaving + 1));
}

TEST_F(PortRange, AFailedConnectAnswers502BeforeAnythingIsSent) {
    expect_dial_failures({{"nosuchhost.invalid", "dial udp: lookup nosuchhost.invalid: "},
                          {"::1", "dial udp: address ::1:15000: too many colons in address"}},
                         [this] { return call(browser_get("/portRange?stream=1"), {}); });
}

// The real test peer behind a home router (NAT), with -logEvery 1 so that its count lines
// show any datagram it refused for the rate limit.
class PortRangeRouted : public probetest::ProbeTest {
protected:
    void start_all(const std::vector<std::string>& peer_args) {
        testsupport::RouterOptions options;
        options.nat = true;
        router_ = std::make_unique<RoutedPath>(options);
        ASSERT_TRUE(router_->ok()) << router_->error();
        std::vector<std::string> argv = {TESTPEER_BINARY, "-addr", RoutedPath::peer_ip, "-http", "", "-logEvery", "1"};
        argv.insert(argv.end(), peer_args.begin(), peer_args.end());
        peer_ = run(router_->in_peer(argv));
        ASSERT_TRUE(peer_->wait_for_log("udp on")) << peer_->stderr_text();
        start(RoutedPath::peer_ip);
    }

    static std::unique_ptr<AgentProcess> run(const std::vector<std::string>& argv) {
        return std::make_unique<AgentProcess>(std::vector<std::string>(argv.begin() + 1, argv.end()),
                                              std::vector<std::string>{}, std::vector<std::string>{}, argv[0]);
    }

    // The peer's refusals for the rate limit over its count lines so far (it logs them each
    // second while they change): the last line's figure.
    long rate_refusals() const {
        std::this_thread::sleep_for(1200ms);
        long last = 0;
        for (const std::string& line : peer_->log_messages()) {
            const auto at = line.find("(rate limit ");
            if (at != std::string::npos) last = std::stol(line.substr(at + 12));
        }
        return last;
    }

    void TearDown() override {
        agent_.reset();
        peer_.reset();
        loss_.reset();
        router_.reset();
    }

    std::unique_ptr<RoutedPath> router_;
    std::unique_ptr<AgentProcess> peer_;
    std::unique_ptr<AgentProcess> loss_;
};

TEST_F(PortRangeRouted, FivePercentRandomLossBlocksNoPortWhereTheOneShotProbeNamedOne) {
    start_all({});
    // Seeded loss of 5 % each way on the probe's datagrams: queue 1 to the peer, 0 back.
    loss_ = run(router_->in_router({LOSS_QUEUE_BINARY, "--loss", "5", "--seed", "7", "0", "1"}));
    ASSERT_TRUE(loss_->wait_for_log("dropping on 0 1")) << loss_->stderr_text();
    for (const auto& rule : {std::vector<std::string>{"-o", "rt1", "-p", "udp", "--dport", "15000:20000", "-j", "NFQUEUE",
                                                      "--queue-num", "1"},
                             std::vector<std::string>{"-o", "rt0", "-p", "udp", "--sport", "15000:20000", "-j", "NFQUEUE",
                                                      "--queue-num", "0"}}) {
        std::vector<std::string> argv = {"iptables", "-A", "FORWARD"};
        argv.insert(argv.end(), rule.begin(), rule.end());
        ASSERT_EQ(router_->run_in_router(argv), 0);
    }

    // The one-shot probe stops at its first lost datagram.
    const auto shot = call(browser_get("/portTest"), {"PortTests", "StatusText", "Success"});
    ASSERT_TRUE(shot);
    EXPECT_FALSE(shot->doc["Success"].boolean) << "the seed lost nothing the one-shot probe sent";

    const auto r = testsupport::http_exchange(browser_get("/portRange?stream=1"), 120s);
    ASSERT_TRUE(r);
    const std::optional<Streamed> s = streamed(*r);
    ASSERT_TRUE(s);
    const JsonValue& doc = s->doc;
    EXPECT_TRUE(doc["Success"].boolean) << r->body;
    EXPECT_EQ(texts(doc["Blocked"]), std::vector<std::string>{});
    int retried = 0;
    for (const auto& [port, state] : states(doc)) {
        EXPECT_EQ(state.first, "open") << port;
        if (state.second > 1) ++retried;
    }
    EXPECT_GT(retried, 0) << "the loss hit none of the run's datagrams";

    ::kill(loss_->pid(), SIGTERM);
    loss_->wait_exit();
    long dropped_up = 0, dropped_down = 0;
    for (const std::string& line : lines_of(loss_->stderr_text())) {
        int queue = -1;
        long dropped = 0, passed = 0;
        if (std::sscanf(line.c_str(), "queue %d: dropped %ld, passed %ld", &queue, &dropped, &passed) == 3) {
            (queue == 1 ? dropped_up : dropped_down) = dropped;
        }
    }
    EXPECT_GT(dropped_up, 0);
    EXPECT_GT(dropped_down, 0);
    // For the record of a run (--gtest_output): what the loss did to each probe.
    const auto& shot_tests = shot->doc["PortTests"].items;
    RecordProperty("one_shot_named", shot_tests.empty() ? 0 : static_cast<int>(shot_tests.back()["Port"].number));
    RecordProperty("ports_retried", retried);
    RecordProperty("dropped_up", static_cast<int>(dropped_up));
    RecordProperty("dropped_down", static_cast<int>(dropped_down));
    EXPECT_EQ(rate_refusals(), 0);
}

TEST_F(PortRangeRouted, PortsTheRouterDropsAreNamedAndTheRunNeverMeetsTheRateLimit) {
    // A burst of one: any two datagrams closer than the peer's rate (10 a second) would lose
    // the second to the rate limit.
    start_all({"-burst", "1"});
    ASSERT_EQ(router_->run_in_router({"nft", "-f", "-"},
                                     "table ip block {\n chain forward {\n"
                                     "  type filter hook forward priority 0; policy accept;\n"
                                     "  udp dport { 16100-16300, 18000 } drop\n }\n}\n"),
              0);
    const auto a = call(browser_get("/portRange"), document_keys);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->response.status, 200) << a->response.body;
    EXPECT_EQ(texts(a->doc["Blocked"]), (std::vector<std::string>{"16100-16300", "18000"}));
    EXPECT_EQ(a->doc["Advice"].text,
              "Open UDP ports 16100-16300 and 18000 (outgoing, and the answers to them) in this PC's firewall and "
              "in the router, or ask the network's administrator to.");
    for (const auto& [port, state] : states(a->doc)) {
        const bool dropped = (port >= 16100 && port <= 16300) || port == 18000;
        // Every other port passed at its first try: nothing was refused.
        EXPECT_EQ(state, std::make_pair(std::string(dropped ? "blocked" : "open"), dropped ? 5 : 1)) << port;
    }
    EXPECT_EQ(rate_refusals(), 0);
}

}  // namespace
