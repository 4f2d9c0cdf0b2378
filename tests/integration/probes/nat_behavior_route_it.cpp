// /natBehavior through a real router namespace whose kernel NAT (nftables) is set up as the
// common kinds of home router, against the real test peer holding two addresses; the same
// router judged by turnutils_natdiscovery (coturn's RFC 5780 client) against the peer, and by
// the agent against coturn's own server. Then hostile and silent servers, one run at a time,
// and failed connects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/probe_fixture.hpp"
#include "tests/support/service_process.hpp"
#include "tests/support/udp_peer.hpp"
#include "wire/stun_message.hpp"

namespace {

using namespace std::chrono_literals;
using probetest::browser_get;
using testsupport::RoutedPath;
namespace stun = testtool::stun;

// Passed to call() wherever a full document is due; the request that must be refused passes an
// empty list instead, as its body is plain text.
const std::vector<std::string> document_keys = {
    "Server", "OtherAddress", "LocalAddress", "MappedAddress", "BehindNat", "Mapping", "Filtering",
    "PortPreserved", "Hairpinning", "Stable", "Runs", "Error"};

// These addresses go on the peer's side beside RoutedPath::peer_ip. The test peer and coturn run
// there at the same time and both use ports 3478 and 3479, so each needs a pair of addresses of
// its own.
constexpr const char* peer_second_ip = "198.51.100.3";
constexpr const char* coturn_ip = "198.51.100.4";
constexpr const char* coturn_second_ip = "198.51.100.5";

// The full-cone router: every public port leads back to the client's port of the same
// number, so anyone may send in once the client has a mapping; with hairpin the client's own
// datagrams to the public address loop back to it too.
std::string full_cone(bool hairpin) {
    const std::string from = hairpin ? "iifname { \"rt0\", \"rt1\" }" : "iifname \"rt1\"";
    std::string rules =
        "table ip nat {\n"
        "  chain prerouting { type nat hook prerouting priority dstnat; " + from +
        " ip daddr 198.51.100.1 udp dport 1024-65535 dnat to 192.0.2.2; }\n"
        "  chain postrouting { type nat hook postrouting priority srcnat;\n"
        "    oifname \"rt1\" masquerade\n";
    // A looped datagram would otherwise reach the client with the client's own address as its
    // source, and the kernel drops such packets. Matching on ct status dnat limits the rewriting
    // to connections that the prerouting rule redirected.
    if (hairpin) rules += "    oifname \"rt0\" ip saddr 192.0.2.0/24 ct status dnat masquerade\n";
    return rules + "  }\n}\n";
}

// With random, each connection gets a source port picked anew, so two destinations see two
// different public ports. That makes the mapping address-and-port-dependent and loses the local
// port.
const std::string random_ports =
    "table ip nat {\n"
    "  chain postrouting { type nat hook postrouting priority srcnat; oifname \"rt1\" masquerade random; }\n"
    "}\n";

// Holds the agent's words for a verdict, or "unknown" when the output names none. Both strings are
// empty when the command could not be started.
struct Verdicts {
    std::string mapping;
    std::string filtering;
};

// What turnutils_natdiscovery's mapping and filtering discovery says, in the agent's words.
Verdicts natdiscovery(const std::string& server, std::string& output) {
    // The caller prints this text when a verdict differs, so it must hold this run's output alone.
    output.clear();
    // The command runs in the test process's own network namespace, not through in_peer, so its
    // questions cross the router as a client's would. Merging stderr puts a message such as a
    // missing program into the output too.
    const std::string command = "turnutils_natdiscovery -m -f " + server + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char buffer[4096];
    // fread does not end the buffer with a null, so exactly n bytes are appended; a count of 0
    // means end of output or an error.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
    auto find = [&](const std::string& what) {
        // The kind must stand directly before "Mapping" or "Filtering", so "Address Dependent
        // Mapping" is not found inside "Address and Port Dependent Mapping". Should the output
        // name several kinds, the strictest wins, as it is tried first.
        for (const char* kind : {"Address and Port Dependent", "Address Dependent", "Endpoint Independent"}) {
            if (output.find(std::string(kind) + " " + what) != std::string::npos) {
                return std::string(kind) == "Endpoint Independent" ? "endpoint-independent"
                       : std::string(kind) == "Address Dependent"  ? "address-dependent"
                                                                   : "address-and-port-dependent";
            }
        }
        return "unknown";
    };
    return {find("Mapping"), find("Filtering")};
}

// Used only to see whether coturn answers at all, so a fixed transaction id will do.
std::string binding_request() {
    stun::Message m;
    m.transaction = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    return stun::encode(m);
}

// A test calls start_router first, since the servers are started inside its namespaces, then
// start_peer or start_coturn, then the inherited start with the server's address, and last
// behaviour. Tests that need no router leave out the first steps and work over loopback.
class NatBehavior : public probetest::ProbeTest {
protected:
    // No value keeps the router's default rules, the plain masquerade. An empty string is
    // something else: it replaces them with nothing, which gives the case without NAT.
    void start_router(std::optional<std::string> rules) {
        testsupport::RouterOptions o;
        o.nat = true;
        o.nat_rules = std::move(rules);
        o.peer_extra_ips = {peer_second_ip, coturn_ip, coturn_second_ip};
        router_ = std::make_unique<RoutedPath>(o);
        // ASSERT_TRUE returns from the function it stands in without a value, so the start helpers
        // have to return void.
        ASSERT_TRUE(router_->ok()) << router_->error();
    }

    // Without a second address the peer cannot answer from elsewhere, and the agent has to leave
    // mapping and filtering untested.
    void start_peer(bool second_address = true) {
        std::vector<std::string> args = {TESTPEER_BINARY, "-addr", RoutedPath::peer_ip, "-http", "", "-logEvery", "1"};
        if (second_address) args.insert(args.end(), {"-stunAddr2", peer_second_ip});
        std::vector<std::string> argv = router_->in_peer(args);
        // in_peer puts the command for entering the namespace in front. AgentProcess takes the
        // program apart from its arguments, so the first element is split off.
        const std::string program = argv.front();
        argv.erase(argv.begin());
        peer_ = std::make_unique<testsupport::AgentProcess>(argv, std::vector<std::string>{},
                                                            std::vector<std::string>{}, program);
        // UDP gives no sign that nobody listens yet, so the agent may be started only once the
        // peer has logged its STUN sockets.
        ASSERT_TRUE(peer_->wait_for_log("STUN")) << peer_->stderr_text();
    }

    void start_coturn() {
        // The pid file, log and database go into a fresh directory, so that neither an installed
        // coturn nor an earlier run shares them.
        const std::string dir = testsupport::make_temp_dir("coturn");
        ASSERT_FALSE(dir.empty());
        // Readiness is judged by a real exchange: the lambda sends a binding request through the
        // router and counts any answer within 200 ms.
        coturn_ = std::make_unique<testsupport::ServiceProcess>(
            router_->in_peer({"/usr/bin/turnserver", "-n", "--stun-only", "--no-cli", "--no-tcp", "--no-tls",
                              "--no-dtls", "-L", coturn_ip, "-L", coturn_second_ip, "--listening-port", "3478",
                              "--alt-listening-port", "3479", "--pidfile", dir + "/turnserver.pid",
                              "--log-file", dir + "/turn.log", "--simple-log", "--db", dir + "/turndb"}),
            [] { return testsupport::udp_round_trip(coturn_ip, 3478, binding_request(), 200ms).has_value(); });
        ASSERT_TRUE(coturn_->started());
    }

    // This returns a value, so it cannot use ASSERT. When call gives nothing, the failure is
    // recorded and an empty answer returned, and the caller's checks then run on that.
    probetest::ProbeAnswer behaviour() {
        const auto a = call(browser_get("/natBehavior"), document_keys);
        EXPECT_TRUE(a);
        if (!a) return {};
        EXPECT_EQ(a->response.status, 200) << a->response.body;
        EXPECT_LT(a->elapsed, 15s);
        return *a;
    }

    // The processes run in or across the router's namespaces, so they end before the router goes.
    // The loop over router kinds also calls this by hand; gtest's own call afterwards then finds
    // only empty pointers.
    void TearDown() override {
        agent_.reset();
        peer_.reset();
        coturn_.reset();
        router_.reset();
    }

    // Declared before the two servers so that it is destroyed after them, as members go in reverse
    // order.
    std::unique_ptr<RoutedPath> router_;
    std::unique_ptr<testsupport::AgentProcess> peer_;
    std::unique_ptr<testsupport::ServiceProcess> coturn_;
};

// One kind of router and the verdicts due for it. The same row is held against the agent with the
// peer, natdiscovery with the peer, and the agent with coturn, so a mistake shared by agent and
// peer would still show.
struct RouterCase {
    const char* name;
    std::optional<std::string> rules;  // nullopt: the plain masquerade
    bool behind_nat;
    const char* mapping;
    const char* filtering;
    const char* port_preserved;  // "true", "false" or "null"
    const char* hairpinning;
};

// The null kind is looked at first, so that a question left undecided is not reported as true or
// false.
std::string tri(const testsupport::JsonValue& v) {
    return v.kind == testsupport::JsonValue::Kind::null ? "null" : v.boolean ? "true" : "false";
}

TEST_F(NatBehavior, EachKindOfRouterGetsItsVerdictFromTheAgentNatdiscoveryAndCoturnAlike) {
    // Plain masquerade keeps one public port for all destinations but lets in answers only from
    // the address and port that were asked, hence the two different words in its row. Without NAT
    // there is no public address to loop back from, so hairpinning is null.
    const RouterCase cases[] = {
        {"plain masquerade", std::nullopt, true, "endpoint-independent", "address-and-port-dependent", "true", "false"},
        {"masquerade with random ports", random_ports, true, "address-and-port-dependent",
         "address-and-port-dependent", "false", "false"},
        {"full cone", full_cone(false), true, "endpoint-independent", "endpoint-independent", "true", "false"},
        {"full cone with hairpinning", full_cone(true), true, "endpoint-independent", "endpoint-independent", "true",
         "true"},
        {"no NAT", std::string(), false, "endpoint-independent", "endpoint-independent", "true", "null"},
    };
    for (const RouterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The router must stand before the peer can enter it, and the peer must listen before the
        // agent asks.
        start_router(c.rules);
        start_peer();
        start(RoutedPath::peer_ip);
        const probetest::ProbeAnswer a = behaviour();
        const testsupport::JsonValue& doc = a.doc;
        EXPECT_EQ(doc["Server"].text, "198.51.100.2:3478");
        // The second address differs from the first in both IP and port; changing one or both
        // gives the tests their different destinations and sources.
        EXPECT_EQ(doc["OtherAddress"].text, "198.51.100.3:3479");
        // rfind with position 0 is a test for a prefix: the address is fixed, while the port
        // differs from run to run.
        EXPECT_EQ(doc["LocalAddress"].text.rfind("192.0.2.2:", 0), 0u) << doc["LocalAddress"].text;
        EXPECT_EQ(doc["MappedAddress"].text.rfind(c.behind_nat ? "198.51.100.1:" : "192.0.2.2:", 0), 0u)
            << doc["MappedAddress"].text;
        EXPECT_EQ(doc["BehindNat"].boolean, c.behind_nat);
        EXPECT_EQ(doc["Mapping"].text, c.mapping) << a.response.body;
        EXPECT_EQ(doc["Filtering"].text, c.filtering) << a.response.body;
        EXPECT_EQ(tri(doc["PortPreserved"]), c.port_preserved);
        EXPECT_EQ(tri(doc["Hairpinning"]), c.hairpinning) << a.response.body;
        EXPECT_TRUE(doc["Stable"].boolean);
        EXPECT_EQ(doc["Error"].text, "");
        // Fatal, because the comparisons after the loop index locals up to 2.
        ASSERT_EQ(doc["Runs"].items.size(), 3u);
        std::vector<std::string> locals;
        for (const auto& run : doc["Runs"].items) {
            EXPECT_EQ(run["Mapping"].text, c.mapping);
            EXPECT_EQ(run["Filtering"].text, c.filtering);
            locals.push_back(run["LocalAddress"].text);
            // Mapping I to III, filtering I to III, and hairpinning behind a NAT.
            ASSERT_EQ(run["Tests"].items.size(), c.behind_nat ? 7u : 6u);
            // Index 4 exists in the list of six as well as in that of seven, and the name is
            // checked in case the order changes.
            const auto& filtering2 = run["Tests"].items[4];
            EXPECT_EQ(filtering2["Name"].text, "filtering II");
            EXPECT_EQ(filtering2["ChangeRequest"].text, "ip and port");
            EXPECT_EQ(filtering2["To"].text, "198.51.100.2:3478");
            // The field is a char pointer, so one side is made a std::string to compare the text
            // and not the addresses.
            if (c.filtering == std::string("endpoint-independent")) {
                EXPECT_EQ(filtering2["AnswerFrom"].text, "198.51.100.3:3479");
                EXPECT_GE(filtering2["Ms"].number, 0);
            } else {
                // A router that filters drops that answer, which the agent can see only as
                // silence: no source, no time and all three sends used up.
                EXPECT_EQ(filtering2["AnswerFrom"].text, "");
                EXPECT_TRUE(filtering2["Ms"].kind == testsupport::JsonValue::Kind::null);
                EXPECT_EQ(filtering2["Sent"].number, 3);  // resent twice
            }
        }
        // Each run from fresh local ports.
        EXPECT_NE(locals[0], locals[1]);
        EXPECT_NE(locals[1], locals[2]);
        EXPECT_EQ(probe_log(0), std::vector<std::string>{});

        // coturn's client against the project's peer.
        std::string output;
        const Verdicts theirs = natdiscovery(RoutedPath::peer_ip, output);
        EXPECT_EQ(theirs.mapping, c.mapping) << output;
        EXPECT_EQ(theirs.filtering, c.filtering) << output;

        // The agent against coturn's server on the same router.
        start_coturn();
        // The running agent was started with the peer's address, so it is ended and a new one
        // started with coturn's.
        agent_.reset();
        start(coturn_ip);
        const probetest::ProbeAnswer b = behaviour();
        EXPECT_EQ(b.doc["Server"].text, "198.51.100.4:3478");
        EXPECT_EQ(b.doc["OtherAddress"].text, "198.51.100.5:3479") << b.response.body;
        EXPECT_EQ(b.doc["Mapping"].text, c.mapping) << b.response.body;
        EXPECT_EQ(b.doc["Filtering"].text, c.filtering) << b.response.body;
        EXPECT_EQ(tri(b.doc["PortPreserved"]), c.port_preserved);
        EXPECT_EQ(tri(b.doc["Hairpinning"]), c.hairpinning);
        EXPECT_EQ(b.doc["Error"].text, "");
        // The next case builds its router with the same addresses, so this one has to be gone
        // first.
        TearDown();
    }
}

// With one address, a single answer still shows the public address and port, and hairpinning needs
// only those. Comparing mappings or changing the answering address needs the second one.
TEST_F(NatBehavior, PeerWithoutSecondAddressGivesWhatItCanAndSaysWhy) {
    start_router(std::nullopt);
    start_peer(/*second_address=*/false);
    start(RoutedPath::peer_ip);
    const probetest::ProbeAnswer a = behaviour();
    EXPECT_EQ(a.doc["OtherAddress"].text, "");
    EXPECT_TRUE(a.doc["BehindNat"].boolean);
    EXPECT_EQ(a.doc["Mapping"].text, "unknown");
    EXPECT_EQ(a.doc["Filtering"].text, "unknown");
    EXPECT_EQ(tri(a.doc["PortPreserved"]), "true");
    EXPECT_EQ(tri(a.doc["Hairpinning"]), "false");
    EXPECT_EQ(a.doc["Error"].text,
              "the STUN server gave no second address, so mapping and filtering were not tested");
    ASSERT_EQ(a.doc["Runs"].items.size(), 3u);
    // Mapping I, filtering I, hairpinning: nothing needs the second address.
    EXPECT_EQ(a.doc["Runs"].items[0]["Tests"].items.size(), 3u);
}

// The router is up but no peer is started, so the agent's questions get no answer.
TEST_F(NatBehavior, SilentServerEndsAfterOneRunWithAnError) {
    start_router(std::nullopt);
    start(RoutedPath::peer_ip);
    const probetest::ProbeAnswer a = behaviour();
    EXPECT_EQ(a.doc["Error"].text, "no answer from the STUN server at 198.51.100.2:3478");
    EXPECT_EQ(a.doc["Mapping"].text, "unknown");
    EXPECT_TRUE(a.doc["PortPreserved"].kind == testsupport::JsonValue::Kind::null);
    EXPECT_FALSE(a.doc["Stable"].boolean);
    // Silence in the first run ends the series; the other two runs would only wait again.
    ASSERT_EQ(a.doc["Runs"].items.size(), 1u);
    for (const auto& test : a.doc["Runs"].items[0]["Tests"].items) {
        EXPECT_EQ(test["Sent"].number, 3);
        EXPECT_EQ(test["AnswerFrom"].text, "");
    }
    // One run against silence takes about two seconds. Three would take about six and break the
    // upper bound.
    EXPECT_GE(a.elapsed, 1900ms);
    EXPECT_LT(a.elapsed, 4s);
}

// A server that answers each request twice wrongly and once rightly: a copy with another
// transaction id from the right address, and the right answer from where no answer may come
// for a changed request (its own unchanged address). Neither may count.
TEST(NatBehaviorHostile, SpoofedAndMisplacedAnswersNeverCount) {
    testsupport::UdpPeer fake("127.0.0.1", {3478}, [](const testsupport::Datagram& d) {
        std::vector<testsupport::UdpReply> out;
        const auto request = stun::decode(d.bytes);
        if (!request) return out;
        stun::Message answer;
        answer.type = stun::binding_success;
        answer.transaction = request->transaction;
        // The asker's own port on the loopback address is told back, so the agent sees no NAT and
        // adds no hairpinning test: six tests, not seven.
        answer.xor_mapped = platform::SocketAddress{platform::IpAddress::v4_of(127, 0, 0, 1), d.from_port};
        answer.other_address = platform::SocketAddress{platform::IpAddress::v4_of(127, 0, 0, 2), 3479};
        stun::Message spoof = answer;
        // Flipping all bits of the first byte makes the id differ from the request's, whatever it
        // was.
        spoof.transaction[0] ^= 0xFF;
        // The spoof goes out first, so the agent has to pass over it and go on waiting for the
        // right answer.
        out.emplace_back(stun::encode(spoof));
        out.emplace_back(stun::encode(answer));  // from 127.0.0.1:3478, whatever was asked
        return out;
    });
    testsupport::AgentProcess agent({"-udpTestHost", "127.0.0.1"}, {}, {}, TESTTOOL_BINARY);
    ASSERT_TRUE(agent.wait_listening());
    const auto r = testsupport::http_exchange(browser_get("/natBehavior"), 30s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto doc = testsupport::parse_json(r->body);
    ASSERT_TRUE(doc) << r->body;
    // Nobody answers on the second address: mapping stays unknown; the changed answers that
    // came from the first address are not the answers asked for.
    EXPECT_EQ((*doc)["Mapping"].text, "unknown");
    // Neither changed request got an answer that counts, which is the same picture as a router
    // with the strictest filtering.
    EXPECT_EQ((*doc)["Filtering"].text, "address-and-port-dependent") << r->body;
    const auto& tests = (*doc)["Runs"].items.at(0)["Tests"].items;
    ASSERT_EQ(tests.size(), 6u);
    EXPECT_EQ(tests[0]["AnswerFrom"].text, "127.0.0.1:3478");
    // One send is enough: the spoof did not use up the question, and the right answer after it was
    // taken.
    EXPECT_EQ(tests[0]["Sent"].number, 1);
    for (std::size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(tests[i]["AnswerFrom"].text, "") << tests[i]["Name"].text;
    }
}

// The real peer's sockets: each change comes from the address and port it names, every answer
// goes back to the asking socket, is at most 100 bytes, and a source gets no more than its
// burst.
TEST(NatBehaviorPeer, AnswersLeaveFromWhereTheChangeSaysWithinSizeAndRate) {
    // The rate is so low that the burst of 8 is not refilled while the test runs, which makes the
    // count at the end exact.
    std::vector<std::string> argv = {"-addr", "127.0.0.1", "-stunAddr2", "127.0.0.2", "-http", "",
                                     "-burst", "8", "-rate", "0.01", "-logEvery", "3600"};
    testsupport::AgentProcess peer(argv, {}, {}, TESTPEER_BINARY);
    ASSERT_TRUE(peer.wait_for_log("answer STUN")) << peer.stderr_text();

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(3478);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // Sends one request and gives the answer's source as "ip:port" with its bytes, or nothing when
    // no answer comes in wait_ms.
    auto ask = [&](std::uint32_t change, std::uint8_t tag, int wait_ms = 1000) -> std::optional<std::pair<std::string, std::string>> {
        stun::Message m;
        // The tag becomes the first byte of the transaction id, by which the loop below matches
        // each answer to its question.
        m.transaction = {tag};
        m.change_request = change;
        const std::string bytes = stun::encode(m);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        pollfd p{fd, POLLIN, 0};
        // A timeout gives 0 and an error -1; both count as no answer, and recvfrom is not left
        // blocking.
        if (::poll(&p, 1, wait_ms) != 1) return std::nullopt;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        return std::make_pair(std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)),
                              std::string(buffer, static_cast<std::size_t>(n)));
    };
    const struct {
        std::uint32_t change;
        const char* from;
    } cases[] = {
        {0, "127.0.0.1:3478"},
        {stun::change_port, "127.0.0.1:3479"},
        {stun::change_ip, "127.0.0.2:3478"},
        {stun::change_ip | stun::change_port, "127.0.0.2:3479"},
    };
    // Counts on through both loops, so no two requests share an id.
    std::uint8_t tag = 1;
    for (const auto& c : cases) {
        const auto got = ask(c.change, tag);
        ASSERT_TRUE(got) << c.from;
        EXPECT_EQ(got->first, c.from);
        EXPECT_LE(got->second.size(), 100u);
        const auto answer = stun::decode(got->second);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->transaction[0], tag++);
        ASSERT_TRUE(answer->response_origin);
        // The origin the answer names in itself must agree with the address it really came from.
        EXPECT_EQ(platform::host_port_text(*answer->response_origin), c.from);
    }
    // Four more make the burst of 8; then nothing for a while.
    int answered = 0;
    // The four cases above used 4 of the 8, so of these twelve the first 4 are answered and the
    // other 8 each wait out their 200 ms.
    for (int i = 0; i < 12; ++i) answered += ask(0, tag++, 200).has_value() ? 1 : 0;
    EXPECT_EQ(answered, 4);
    ::close(fd);
}

TEST_F(NatBehavior, OneRunAtATime) {
    start("127.0.0.1");  // nobody answers: the run takes its two seconds
    // launch::async forces a thread of its own; a deferred call would not start until get(), and
    // the two requests would never overlap.
    auto first = std::async(std::launch::async, [] {
        return testsupport::http_exchange(browser_get("/natBehavior"), 30s);
    });
    // Long enough for the first request to start its run, and well short of the run's two seconds.
    std::this_thread::sleep_for(300ms);
    const auto second = call(browser_get("/natBehavior"), {});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->response.status, 409);
    EXPECT_EQ(second->response.body, "a run is already in progress\n");
    // get() blocks until the first response is there, so the request after it meets no run in
    // progress.
    const auto done = first.get();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    const auto again = call(browser_get("/natBehavior"), document_keys);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->response.status, 200);
}

TEST_F(NatBehavior, FailedConnectAnswers502) {
    // Names under .invalid never resolve, and the expected text stops where the resolver's own
    // reason begins. In the second case ::1 is joined to the port without brackets, giving
    // ::1:3478, which cannot be split into host and port.
    expect_dial_failures({{"nosuchhost.invalid", "dial udp: lookup nosuchhost.invalid: "},
                          {"::1", "dial udp: address ::1:3478: too many colons in address"}},
                         [this] { return call(browser_get("/natBehavior"), document_keys); });
}

}  // namespace
