// /mediaTest end to end: the agent in the test's namespace, the real test peer in a peer
// namespace, and between them, in a router namespace, the seeded impairment relay
// (tests/tools/impair_relay.cpp). The figures the agent reports must agree with what the relay
// did: counts exactly where the relay counts (losses, longest bursts, duplicates), within the
// stated tolerances where it draws delays.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>

#include "tests/integration/probe_fixture.hpp"
#include "tests/support/routed_path.hpp"
#include "tests/support/service_process.hpp"

namespace {

using namespace std::chrono_literals;
using probetest::browser_get;
using probetest::ProbeAnswer;
using testsupport::AgentProcess;
using testsupport::JsonValue;
using testsupport::RoutedPath;

const std::vector<std::string> media_keys = {"Sent", "RttMs", "Up", "Down", "Quality", "PerSecond",
                                             "SenderJitterMs", "Error"};
const std::vector<std::string> direction_keys = {"Received", "Lost", "LossPct", "MaxBurst", "BurstR",
                                                 "Reordered", "Duplicates", "JitterMs", "PdvP99Ms",
                                                 "Worst15sLossPct", "Worst200msBurstLossPct", "Worst15sJitterMs", "Dscp"};
const std::vector<std::string> row_keys = {"T", "RttMs", "JitterMs", "UpLost", "DownLost"};

// What the relay did in one direction: its counts, and the figures of the datagrams as it
// really sent them on (a loaded machine delays the relay too).
struct Tally {
    long media = 0, dropped = 0, longest = 0, duplicated = 0, held = 0, reordered = 0;
    double jitter = 0, pdv99 = 0, delay50 = 0;
};

// One RTP stream as tshark's stream analysis (-z rtp,streams) reports it.
struct CapturedStream {
    std::string source, ssrc;
    long packets = 0, lost = -1;
    double min_jitter = 0, mean_jitter = 0, max_jitter = 0;
    bool problems = false;
};

// Runs a shell command line to its end; its standard output (its standard error is dropped).
std::string output_of(const std::string& command) {
    AgentProcess p({"-c", "exec 3>&2 2>/dev/null; " + command + " >&3"}, {}, {}, "/bin/sh");
    EXPECT_EQ(p.wait_exit(60s), 0) << command;
    return p.stderr_text();
}

// tshark reads the media port as RTP; RTCP on it is told apart as RFC 5761 does.
std::string tshark_read(const std::string& file, const std::string& options) {
    return output_of("/usr/bin/tshark -r " + file + " -d udp.port==5004,rtp " + options);
}

std::vector<CapturedStream> captured_streams(const std::string& file) {
    std::vector<CapturedStream> out;
    std::istringstream lines(tshark_read(file, "-q -z rtp,streams"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> t;
        for (std::string token; in >> token;) t.push_back(token);
        // start end source port destination port SSRC payload packets lost (pct) min mean max
        // delta, min mean max jitter, then "X" when the stream has problems.
        if (t.size() < 17 || t[7] != "g711U") continue;
        out.push_back({t[2], t[6], std::stol(t[8]), std::stol(t[9]), std::stod(t[14]), std::stod(t[15]),
                       std::stod(t[16]), t.size() > 17});
    }
    return out;
}

class MediaProbe : public probetest::ProbeTest {
protected:
    void SetUp() override { ASSERT_TRUE(path_.ok()) << path_.error(); }

    static std::unique_ptr<AgentProcess> run(const std::vector<std::string>& argv) {
        return std::make_unique<AgentProcess>(std::vector<std::string>(argv.begin() + 1, argv.end()),
                                              std::vector<std::string>{}, std::vector<std::string>{}, argv[0]);
    }

    void start_peer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {TESTPEER_BINARY, "-addr", RoutedPath::peer_ip, "-http", "", "-logEvery", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer_ = run(path_.in_peer(argv));
        ASSERT_TRUE(peer_->wait_for_log("udp on")) << peer_->stderr_text();
    }

    void start_relay(const std::string& up, const std::string& down, int seed = 1) {
        relay_ = run(path_.in_router({IMPAIR_RELAY_BINARY, "--listen", std::string(RoutedPath::router_client_ip) + ":5004",
                                      "--to", std::string(RoutedPath::peer_ip) + ":5004", "--seed",
                                      std::to_string(seed), "--up", up, "--down", down}));
        ASSERT_TRUE(relay_->wait_for_log("relaying")) << relay_->stderr_text();
    }

    // Stops the relay and reads its counts: [up, down].
    std::pair<Tally, Tally> relay_tallies() {
        ::kill(relay_->pid(), SIGTERM);
        EXPECT_EQ(relay_->wait_exit(), 0);
        std::pair<Tally, Tally> out;
        const std::string text = relay_->stderr_text();
        const std::regex line(
            R"((up|down): media (\d+), dropped (\d+), longest (\d+), duplicated (\d+), held (\d+), )"
            R"(reordered (\d+), jitter ([\d.]+), pdv99 ([\d.]+), delay50 ([\d.]+))");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
            const std::smatch& m = *it;
            Tally& t = m[1] == "up" ? out.first : out.second;
            t = {std::stol(m[2]), std::stol(m[3]), std::stol(m[4]), std::stol(m[5]), std::stol(m[6]),
                 std::stol(m[7]), std::stod(m[8]), std::stod(m[9]), std::stod(m[10])};
        }
        EXPECT_GT(out.first.media, 0) << text;
        return out;
    }

    // Everything before the route's answer: the path, the peer, the relay and the agent.
    void start_all(const std::string& up, const std::string& down, int seed = 1) {
        start_peer();
        start_relay(up, down, seed);
        start(RoutedPath::router_client_ip);
    }

    std::optional<ProbeAnswer> media(const std::string& query) {
        auto a = call(browser_get("/mediaTest?" + query), media_keys);
        if (a && a->response.status == 200) {
            for (const char* d : {"Up", "Down"}) EXPECT_EQ(a->doc[d].keys(), direction_keys) << d;
            for (const JsonValue& row : a->doc["PerSecond"].items) EXPECT_EQ(row.keys(), row_keys);
        }
        return a;
    }

    // One 200 answer through a relay with these impairments, and what the relay counted.
    struct Measured {
        JsonValue doc;
        Tally up, down;
    };
    std::optional<Measured> measure(const std::string& up, const std::string& down, int seed,
                                    const std::string& query) {
        start_all(up, down, seed);
        if (::testing::Test::HasFatalFailure()) return std::nullopt;
        const auto a = media(query);
        EXPECT_TRUE(a && a->response.status == 200);
        if (!a || a->response.status != 200) return std::nullopt;
        const auto [u, d] = relay_tallies();
        return Measured{a->doc, u, d};
    }

    static long sum(const JsonValue& rows, const char* key) {
        long total = 0;
        for (const JsonValue& row : rows.items) total += row[key].number;
        return total;
    }

    RoutedPath path_;
    std::unique_ptr<AgentProcess> peer_;
    std::unique_ptr<AgentProcess> relay_;
};

TEST_F(MediaProbe, CleanPathStreamsARowASecondAndAllowsOneTestAtATime) {
    start_all("", "");
    // The first test streams; while it runs a second one gets 409, and bad values 400.
    testsupport::TcpConn conn(8000);
    ASSERT_TRUE(conn.connected());
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.send(browser_get("/mediaTest?seconds=5&ptime=10&stream=1")));
    ASSERT_TRUE(conn.wait_for_bytes("{\"T\":1,", 10s));
    const auto first_seen = std::chrono::steady_clock::now() - begin;

    const auto busy = testsupport::http_exchange(browser_get("/mediaTest?seconds=5"));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 409);
    EXPECT_EQ(busy->body, "a call quality test is already running; try again when it has ended\n");
    EXPECT_EQ(busy->header("Access-Control-Allow-Origin"), "http://localhost:8080");
    EXPECT_EQ(busy->header("Content-Type"), "text/plain; charset=utf-8");
    const auto bad = testsupport::http_exchange(browser_get("/mediaTest?ptime=25"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, "ptime must be 10, 20 or 30, not \"25\"\n");
    EXPECT_EQ(bad->header("Access-Control-Allow-Origin"), "http://localhost:8080");

    const auto streamed = conn.read_response(30s);
    const auto all_seen = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 200);
    EXPECT_EQ(streamed->header("Access-Control-Allow-Origin"), "http://localhost:8080");
    // The first progress line came while the test was still running, seconds before its end.
    EXPECT_LT(first_seen + 2s, all_seen);

    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t nl; (nl = streamed->body.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        lines.push_back(streamed->body.substr(pos, nl - pos));
    }
    EXPECT_EQ(pos, streamed->body.size()) << "the last line ends with a line end";
    ASSERT_EQ(lines.size(), 6u) << streamed->body;
    for (int t = 1; t <= 5; ++t) {
        const auto row = testsupport::parse_json(lines[t - 1]);
        ASSERT_TRUE(row) << lines[t - 1];
        EXPECT_EQ(row->keys(), row_keys);
        EXPECT_EQ((*row)["T"].number, t);
        EXPECT_EQ((*row)["UpLost"].number, 0);
    }
    const auto doc = testsupport::parse_json(lines[5]);
    ASSERT_TRUE(doc) << lines[5];
    EXPECT_EQ(doc->keys(), media_keys);
    const JsonValue& d = *doc;
    EXPECT_EQ(d["Sent"].number, 500);
    for (const char* dir : {"Up", "Down"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(d[dir]["Received"].number, 500);
        EXPECT_EQ(d[dir]["Lost"].number, 0);
        EXPECT_EQ(d[dir]["Reordered"].number, 0);
        EXPECT_EQ(d[dir]["Duplicates"].number, 0);
        EXPECT_EQ(d[dir]["BurstR"].real, 1.0);
    }
    EXPECT_GT(d["RttMs"]["Median"].real, 0);
    EXPECT_LE(d["RttMs"]["Min"].real, d["RttMs"]["Median"].real);
    EXPECT_LE(d["RttMs"]["P95"].real, d["RttMs"]["Max"].real);
    // Agent, relay and peer share two busy cores: the buffer may grow past its 20 ms floor,
    // but the call stays good.
    EXPECT_GE(d["Quality"]["BufferMs"].real, 20);
    EXPECT_EQ(d["Quality"]["Rating"].text, "good");
    EXPECT_GT(d["Quality"]["R"].real, 85);
    EXPECT_EQ(d["PerSecond"].items.size(), 5u);
    EXPECT_EQ(d["Error"].text, "");
    EXPECT_EQ(d["SenderJitterMs"].kind, JsonValue::Kind::number);

    const std::vector<std::string> log = probe_log(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("media test to 192.0.2.1:5004 from 192.0.2.2:", 0), 0u) << log[0];
    EXPECT_NE(log[0].find(": 5 s, ptime 10 ms, 172 bytes"), std::string::npos) << log[0];
    EXPECT_EQ(log[1].rfind("media test ended: sent 500, RTT median ", 0), 0u) << log[1];
    EXPECT_TRUE(peer_->wait_for_log("media: opened 1, sessions 1, answered 501"));

    const auto [up, down] = relay_tallies();
    EXPECT_EQ(up.media, 500);
    EXPECT_EQ(down.media, 500);
}

TEST_F(MediaProbe, ACaptureShowsOneRtpStreamEachWayWithTheJitterTheAgentReportsAndTheExchangesAsRtcp) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/tshark")) << "scripts/install-deps test installs tshark";
    // Up: 20 ms and up to 10 ms more; down: a steady 5 ms. Each stream is captured where it
    // arrives: the agent's at the peer, the peer's at the agent.
    start_peer();
    start_relay("delay=20,jitter=10", "delay=5");
    start(RoutedPath::router_client_ip);
    const std::string dir = testsupport::make_temp_dir("capture");
    ASSERT_FALSE(dir.empty());
    const auto capture = [&](std::vector<std::string> argv) {
        auto p = run(argv);
        EXPECT_TRUE(p->wait_for_log("Capturing on")) << p->stderr_text();
        return p;
    };
    const std::vector<std::string> tshark = {"-f", "udp port 5004", "-q", "-w"};
    std::vector<std::string> at_agent_argv = {"/usr/bin/tshark", "-i", "cl0"};
    std::vector<std::string> at_peer_argv = {"tshark", "-i", "pe0"};
    for (auto* argv : {&at_agent_argv, &at_peer_argv}) argv->insert(argv->end(), tshark.begin(), tshark.end());
    at_agent_argv.push_back(dir + "/agent.pcap");
    at_peer_argv.push_back(dir + "/peer.pcap");
    auto at_agent = capture(at_agent_argv);
    auto at_peer = capture(path_.in_peer(at_peer_argv));
    const auto a = media("seconds=5&ptime=20");
    ASSERT_TRUE(a && a->response.status == 200);
    std::this_thread::sleep_for(300ms);  // the last answers reach the capture
    for (auto* p : {&at_agent, &at_peer}) {
        ::kill((*p)->pid(), SIGINT);
        EXPECT_EQ((*p)->wait_exit(20s), 0) << (*p)->stderr_text();
    }
    relay_tallies();
    const JsonValue& d = a->doc;
    ASSERT_EQ(d["Down"]["Lost"].number, 0);

    // One stream each way in each capture, all 250 packets, nothing lost, no problem found
    // (a wrong sequence number, a wrong timestamp), each with its own SSRC.
    const auto agent_side = captured_streams(dir + "/agent.pcap");
    const auto peer_side = captured_streams(dir + "/peer.pcap");
    ASSERT_EQ(agent_side.size(), 2u);
    ASSERT_EQ(peer_side.size(), 2u);
    std::map<std::string, CapturedStream> by_source;
    for (const auto* side : {&agent_side, &peer_side}) {
        for (const CapturedStream& st : *side) {
            SCOPED_TRACE(st.source);
            EXPECT_EQ(st.packets, 250);
            EXPECT_EQ(st.lost, 0);
            EXPECT_FALSE(st.problems);
            by_source[st.source] = st;
        }
    }
    const CapturedStream& up = by_source["198.51.100.1"];    // the agent's, as the peer receives it
    const CapturedStream& down = by_source["192.0.2.1"];     // the peer's, as the agent receives it
    EXPECT_EQ(by_source["192.0.2.2"].ssrc, up.ssrc);
    EXPECT_EQ(by_source["198.51.100.2"].ssrc, down.ssrc);
    EXPECT_NE(up.ssrc, down.ssrc);
    // Each direction's jitter: the peer stamps its answers with its own clock, so the
    // download's figure is the steady download's, not the round trip's. (tshark tells the
    // mean of the running estimate, the agent its last value: near 10/3 ms up, each within
    // about half a millisecond of it.)
    EXPECT_NEAR(d["Up"]["JitterMs"].real, up.mean_jitter, 2.0);
    EXPECT_GT(up.mean_jitter, 1.5);
    EXPECT_LT(down.mean_jitter, up.mean_jitter / 2);
    // The agent stamps arrivals on its socket, tshark on the interface: half a millisecond
    // either way.
    EXPECT_GE(d["Down"]["JitterMs"].real, down.min_jitter - 0.5);
    EXPECT_LE(d["Down"]["JitterMs"].real, down.max_jitter + 0.5);

    // Sequence steps of 1 in each stream, the agent's timestamps in steps of 160 (20 ms at
    // 8 kHz), the peer's from its own clock (forward, by about as much), the marker on the
    // first packet only.
    std::map<std::string, std::vector<std::vector<long>>> rtp;
    std::istringstream fields(tshark_read(dir + "/agent.pcap",
                                          "-Y 'rtp && !rtcp' -T fields -e ip.src -e rtp.seq -e rtp.timestamp -e rtp.marker"));
    for (std::string src; fields >> src;) {
        long seq = 0, ts = 0, marker = 0;
        fields >> seq >> ts >> marker;
        rtp[src].push_back({seq, ts, marker});
    }
    ASSERT_EQ(rtp.size(), 2u);
    for (const auto& [src, packets] : rtp) {
        SCOPED_TRACE(src);
        ASSERT_EQ(packets.size(), 250u);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i][2], i == 0 ? 1 : 0) << i;
            if (i == 0) continue;
            EXPECT_EQ((packets[i][0] - packets[i - 1][0] + 65536) % 65536, 1) << i;
            const long step = (packets[i][1] - packets[i - 1][1] + (1L << 32)) % (1L << 32);
            if (src == "192.0.2.2") {
                EXPECT_EQ(step, 160) << i;
            } else {
                EXPECT_GT(step, 0) << i;
                EXPECT_LT(step, 800) << i;  // 100 ms
            }
        }
    }

    // The exchanges: RTCP, RR or SR first, an APP packet of the test, BYE at the end of the
    // close; from both ends, the open before every media packet and the close after them.
    const std::string control = tshark_read(dir + "/agent.pcap", "-T fields -e ip.src -e rtcp.pt -e rtcp.app.name");
    std::istringstream rows(control);
    std::map<std::string, std::vector<std::string>> exchanges;
    std::map<std::string, int> media_seen;
    for (std::string row; std::getline(rows, row);) {
        std::istringstream in(row);
        std::string src, types, name;
        in >> src >> types >> name;
        if (types.empty()) {
            ++media_seen[src];
            continue;
        }
        const std::string kind = types + " " + name;
        EXPECT_TRUE(kind == "201,202,204 TTop" || kind == "200,202,204,203 TTcl") << row;
        EXPECT_EQ(media_seen[src], name == "TTop" ? 0 : 250) << row;
        exchanges[src].push_back(name);
    }
    for (const char* src : {"192.0.2.2", "192.0.2.1"}) {
        SCOPED_TRACE(src);
        ASSERT_FALSE(exchanges[src].empty());
        EXPECT_EQ(exchanges[src].front(), "TTop");
        EXPECT_EQ(exchanges[src].back(), "TTcl");
    }
    std::filesystem::remove_all(dir);
}

TEST_F(MediaProbe, DelayAndJitterOfEachDirection) {
    // Up: 30 ms and 0 to 12 ms more, drawn uniformly (on a quiet machine: jitter near 12/3 =
    // 4 ms, p99 of the variation near 11.9 ms). Down: a steady 10 ms. The agent's figures must
    // match what the relay really did, as it sent the datagrams on, within 0.5 ms: only the
    // kernel and one veth link lie between the relay and either end.
    const auto m = measure("delay=30,jitter=12", "delay=10", 1, "seconds=5&ptime=20");
    ASSERT_TRUE(m);
    const auto& [d, up, down] = *m;
    EXPECT_EQ(up.dropped + down.dropped, 0);
    EXPECT_EQ(d["Sent"].number, 250);
    EXPECT_GE(d["RttMs"]["Min"].real, 40);  // the relay never sends early
    EXPECT_NEAR(d["RttMs"]["Median"].real, up.delay50 + down.delay50, 3);
    EXPECT_NEAR(d["Up"]["JitterMs"].real, up.jitter, 0.5);
    EXPECT_NEAR(d["Down"]["JitterMs"].real, down.jitter, 0.5);
    EXPECT_NEAR(d["Up"]["PdvP99Ms"].real, up.pdv99, 0.5);
    EXPECT_NEAR(d["Down"]["PdvP99Ms"].real, down.pdv99, 0.5);
    EXPECT_EQ(d["Up"]["Reordered"].number, up.reordered);
    EXPECT_EQ(d["Down"]["Reordered"].number, down.reordered);
    // The drawn delays dominate up, whatever the load added on both ways.
    EXPECT_GT(up.jitter, 2.0);
    EXPECT_GT(d["Up"]["JitterMs"].real, d["Down"]["JitterMs"].real + 1);
    // d = RTT/2 + the buffer (at least 20) + ptime.
    EXPECT_GE(d["Quality"]["BufferMs"].real, 20);
    EXPECT_NEAR(d["Quality"]["DelayMs"].real, d["RttMs"]["Median"].real / 2 + d["Quality"]["BufferMs"].real + 20, 0.011);
}

TEST_F(MediaProbe, RandomLossUpAndBurstLossDownAreCountedWhereTheyHappened) {
    // Up: 3 % random loss (BurstR near 1). Down: Gilbert losses, 2 % chance to start a burst,
    // 25 % to end one: about 7 % lost in bursts of 4 on average, BurstR 1/(0.02+0.25) = 3.7.
    const auto m = measure("loss=3", "burst=2:25", 7, "seconds=5&ptime=10");
    ASSERT_TRUE(m);
    const auto& [d, up, down] = *m;
    ASSERT_EQ(up.media, 500);
    EXPECT_EQ(d["Up"]["Lost"].number, up.dropped);
    EXPECT_EQ(d["Up"]["Received"].number, 500 - up.dropped);
    EXPECT_EQ(d["Up"]["MaxBurst"].number, up.longest);
    EXPECT_EQ(down.media, 500 - up.dropped);
    EXPECT_EQ(d["Down"]["Lost"].number, down.dropped);
    EXPECT_EQ(d["Down"]["MaxBurst"].number, down.longest);
    EXPECT_NEAR(d["Up"]["LossPct"].real, 100.0 * up.dropped / 500, 0.01);
    EXPECT_NEAR(d["Down"]["LossPct"].real, 100.0 * down.dropped / down.media, 0.01);
    // Burst ratios from 500 packets: within these bounds for random and for bursty loss.
    EXPECT_GT(d["Up"]["BurstR"].real, 0.7);
    EXPECT_LT(d["Up"]["BurstR"].real, 1.5);
    EXPECT_GT(d["Down"]["BurstR"].real, 2.0);
    EXPECT_LT(d["Down"]["BurstR"].real, 7.0);
    // The rows share the losses out by second, in each direction.
    EXPECT_EQ(sum(d["PerSecond"], "UpLost"), up.dropped);
    EXPECT_EQ(sum(d["PerSecond"], "DownLost"), down.dropped);
    EXPECT_LT(d["Quality"]["MosNoPlc"].real, d["Quality"]["Mos"].real);
    EXPECT_EQ(d["Up"]["Duplicates"].number + d["Down"]["Duplicates"].number, 0);
}

TEST_F(MediaProbe, ReorderingAndDuplicatesAreCountedWhereTheyHappened) {
    // Each direction holds some packets back by 45 ms (past four at ptime 10) and sends some
    // twice. The agent counts what left the relay out of order, in that direction only.
    const auto m = measure("reorder=3,dup=2", "reorder=4,dup=3", 3, "seconds=5&ptime=10");
    ASSERT_TRUE(m);
    const auto& [d, up, down] = *m;
    EXPECT_GT(up.held, 0);
    EXPECT_GT(down.held, 0);
    EXPECT_EQ(d["Up"]["Duplicates"].number, up.duplicated);
    EXPECT_EQ(d["Down"]["Duplicates"].number, down.duplicated);
    EXPECT_EQ(d["Up"]["Reordered"].number, up.reordered);
    EXPECT_EQ(d["Down"]["Reordered"].number, down.reordered);
    // A held packet is overtaken (and so reordered, RFC 4737) unless nothing came after it in
    // time; a loaded machine may add reordering of its own.
    EXPECT_GE(up.reordered, up.held - 2);
    EXPECT_GE(down.reordered, down.held - 2);
    for (const char* dir : {"Up", "Down"}) {
        EXPECT_EQ(d[dir]["Lost"].number, 0) << dir;
        EXPECT_EQ(d[dir]["Received"].number, 500) << dir;
    }
    // A packet held 45 ms shows in the delay variation of its own direction.
    EXPECT_GT(d["Up"]["PdvP99Ms"].real, 40);
    EXPECT_GT(d["Down"]["PdvP99Ms"].real, 40);
}

TEST_F(MediaProbe, APeerThatNeverAnswersEndsTheTestAfterThreeSeconds) {
    start_peer({"-media", "0"});  // nothing listens on the peer's media port
    start_relay("", "");
    start(RoutedPath::router_client_ip);
    const auto a = media("seconds=20");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, 200);
    EXPECT_LT(a->elapsed, 6s);
    EXPECT_GE(a->elapsed, 2900ms);
    const JsonValue& d = a->doc;
    EXPECT_EQ(d["Quality"]["Rating"].text, "no media path");
    EXPECT_EQ(d["Quality"]["Mos"].kind, JsonValue::Kind::null);
    EXPECT_EQ(d["Sent"].number, 0);
    EXPECT_EQ(d["Up"]["Received"].number, 0);
    EXPECT_EQ(d["Up"]["Lost"].kind, JsonValue::Kind::null);
    EXPECT_EQ(d["PerSecond"].kind, JsonValue::Kind::array);
    EXPECT_TRUE(d["PerSecond"].items.empty());
    EXPECT_EQ(d["Error"].text.rfind("no answer from the test peer at 192.0.2.1:5004 to ", 0), 0u) << d["Error"].text;
    EXPECT_NE(d["Error"].text.find(" open requests within 3 s: UDP to port 5004 is blocked on the way, or the test peer is down"),
              std::string::npos) << d["Error"].text;
    const std::vector<std::string> log = probe_log(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "media test ended: no media path: " + d["Error"].text);
    // The agent is free for the next test at once.
    const auto again = media("seconds=5&size=64");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->response.status, 200);
}

TEST_F(MediaProbe, FailedConnectAnswers502LikeTheProbesAndFreesTheTurn) {
    start("::1");  // a bare IPv6 address cannot be dialled
    for (int i = 0; i < 2; ++i) {
        const auto a = media("seconds=5");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->response.status, 502);
        EXPECT_EQ(a->response.body, "dial udp: address ::1:5004: too many colons in address\n");
    }
    const std::vector<std::string> log = probe_log(2);
    EXPECT_EQ(log, std::vector<std::string>(2, "dial udp: address ::1:5004: too many colons in address"));
}

TEST_F(MediaProbe, APathThatCarriesMediaOnlyOneWayEndsEarlyAndSaysWhichWay) {
    struct Case {
        const char* name;
        const char* up;
        const char* down;
        const char* error;
    };
    const Case cases[] = {
        {"answers blocked", "", "block", " packets sent in 3 s, but none of its answers came back: UDP from the test peer to this computer is blocked on the way"},
        {"media blocked on the way up", "block", "", " answered the open request, but received none of the "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_all(c.up, c.down);
        const auto a = media("seconds=10&ptime=10&stream=0");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->response.status, 200);
        EXPECT_LT(a->elapsed, 7s);
        const JsonValue& d = a->doc;
        EXPECT_EQ(d["Quality"]["Rating"].text, "no media path");
        EXPECT_NE(d["Error"].text.find(c.error), std::string::npos) << d["Error"].text;
        EXPECT_EQ(d["Error"].text.rfind("the test peer at 192.0.2.1:5004 ", 0), 0u) << d["Error"].text;
        // About 3 s of packets, then it stopped.
        EXPECT_GT(d["Sent"].number, 250);
        EXPECT_LT(d["Sent"].number, 400);
        for (const JsonValue& row : d["PerSecond"].items) EXPECT_EQ(row["UpLost"].kind, JsonValue::Kind::null);
        relay_tallies();
        relay_.reset();
        peer_.reset();
        agent_.reset();
    }
}

TEST_F(MediaProbe, APathCutAtASecondIsToldByWhatCameBackAndTheCloseExchange) {
    // From the packet due at 1 s on (the cut 10 ms before, against the first packet's arrival
    // at the relay), one direction drops every datagram ("cut"), or every media packet while
    // the close exchange passes ("mediacut").
    struct Case {
        const char* name;
        const char* up;
        const char* down;
        bool up_known;     // the close exchange's totals came back
        bool lost_up;      // where the packets after the cut were lost, as far as told
    };
    const Case cases[] = {
        {"return path cut", "", "cut=0.99", false, false},
        {"return path cut but for the close", "", "mediacut=0.99", true, false},
        {"way out cut but for the close", "mediacut=0.99", "", true, true},
        {"way out cut", "cut=0.99", "", false, false},  // nothing came back: as the return path cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_all(c.up, c.down);
        const auto a = media("seconds=5&ptime=20");
        ASSERT_TRUE(a && a->response.status == 200);
        const auto [up, down] = relay_tallies();
        const JsonValue& d = a->doc;
        EXPECT_EQ(d["Error"].text, "");
        EXPECT_EQ(d["Sent"].number, 250);
        const long cut = (c.up[0] != '\0' ? up : down).dropped;  // media packets after the cut
        EXPECT_GT(cut, 180);
        EXPECT_LT(cut, 210);
        if (c.up_known) {
            EXPECT_EQ(d["Up"]["Lost"].number, c.lost_up ? cut : 0);
            EXPECT_EQ(d["Up"]["Received"].number, 250 - (c.lost_up ? cut : 0));
            EXPECT_EQ(d["Down"]["Lost"].number, c.lost_up ? 0 : cut);
        } else {
            for (const char* key : {"Received", "Lost", "LossPct", "MaxBurst", "BurstR"}) {
                EXPECT_EQ(d["Up"][key].kind, JsonValue::Kind::null) << key;
            }
            EXPECT_EQ(d["Down"]["Lost"].number, cut);  // nothing came back
        }
        EXPECT_EQ(d["Down"]["Received"].number, 250 - cut);
        // Seconds 2 to 5 lie wholly after the cut: nothing came back for them.
        const JsonValue& rows = d["PerSecond"];
        ASSERT_EQ(rows.items.size(), 5u);
        for (std::size_t t = 1; t < 5; ++t) {
            SCOPED_TRACE(t + 1);
            const JsonValue& row = rows.items[t];
            EXPECT_EQ(row["RttMs"].kind, JsonValue::Kind::null);
            if (c.up_known) {
                EXPECT_EQ(row["UpLost"].number, c.lost_up ? 50 : 0);
            } else {
                EXPECT_EQ(row["UpLost"].kind, JsonValue::Kind::null);
            }
            EXPECT_EQ(row["DownLost"].number, c.lost_up ? 0 : 50);
        }
        EXPECT_EQ(rows.items[0]["RttMs"].kind, JsonValue::Kind::number);
        const std::vector<std::string> log = probe_log(2);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].find(", loss up unknown down ") != std::string::npos, !c.up_known) << log[1];
        relay_.reset();
        peer_.reset();
        agent_.reset();
    }
}

}  // namespace
