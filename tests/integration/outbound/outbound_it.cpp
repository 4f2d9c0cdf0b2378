// The outbound client as the test server, the proxies on the way and the user meet it: TLS
// and HTTP/2 to a real nginx under a private authority, automatic gzip, proxies from the
// environment (tinyproxy, Dante and a recording stand-in), upstream values it cannot serve,
// interim answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/support/agent_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/proxies.hpp"
#include "tests/support/raw_upstream.hpp"
#include "tests/support/relay_test.hpp"
#include "tests/support/service_process.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::AccessEntry;
using testsupport::AgentProcess;
using testsupport::answer;
using testsupport::get_request;
using testsupport::http_exchange;
using testsupport::HttpResponse;
using testsupport::Nginx;
using testsupport::NginxOptions;
using testsupport::RawUpstream;
using testsupport::ReceivedRequest;
using testsupport::TcpConn;
using testsupport::UpstreamConn;

constexpr const char* proxy_error = "http: proxy error: ";

// The variables that steer the outbound client, removed from the inherited environment so
// that only what a test sets counts.
const std::vector<std::string> proxy_variables = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                  "http_proxy",  "NO_PROXY",    "no_proxy",
                                                  "REQUEST_METHOD"};

class Outbound : public testsupport::RelayTest {
protected:
    void start(const std::string& test_server, std::vector<std::string> env = {}) {
        RelayTest::start(test_server, std::move(env), proxy_variables);
    }
    // A failed relay: 502 with an empty body and exactly one proxy-error line, whose text
    // after the prefix is returned.
    std::string expect_failed_relay(const std::optional<HttpResponse>& r) {
        if (!r) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        EXPECT_EQ(r->status, 502);
        EXPECT_EQ(r->body, "");
        const auto log = settled_relay_log(1);
        if (log.size() != 1u || log[0].rfind(proxy_error, 0) != 0) {
            ADD_FAILURE() << "expected one proxy-error line, got:\n" << agent_->stderr_text();
            return {};
        }
        return log[0].substr(std::string(proxy_error).size());
    }
};

// Files for nginx in a temporary directory, removed at the end.
class Site {
public:
    Site() : root_(testsupport::make_temp_dir("site")) {}
    ~Site() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    void add(const std::string& name, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(root_ + "/" + name).parent_path());
        std::ofstream(root_ + "/" + name, std::ios::binary) << content;
    }
    // The file and, beside it, its gzip form (name + ".gz") made by the gzip program.
    void add_with_gzip(const std::string& name, const std::string& content) {
        add(name, content);
        const std::string command = "gzip -kn9 " + root_ + "/" + name;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string read(const std::string& name) const {
        std::ifstream in(root_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

std::string text_lines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
    }
    return out;
}

std::string port_text(std::uint16_t port) { return std::to_string(port); }

// ---------------------------------------------------------------------------------------
// TLS and HTTP/2

TEST_F(Outbound, TlsRelayUsesHttp2NamesTheUpstreamAndSharesOneConnection) {
    testsupport::TestCa ca;
    ASSERT_TRUE(testsupport::trust_ca(ca));
    ASSERT_TRUE(testsupport::add_hosts_entries({"127.0.0.1 test.example"}));
    Site site;
    site.add("index.txt", "hello over h2\n");
    site.add("slow/a.bin", std::string(65536, 's'));
    // Each slow answer takes about two seconds, so the four below overlap.
    Nginx nginx(NginxOptions{site.root(), "location /slow/ { limit_rate 32k; }", "",
                             ca.server_cert(), ca.server_key()});
    ASSERT_TRUE(nginx.started()) << nginx.error_log();
    start(nginx.url("", "test.example"));

    auto first = http_exchange(get_request("/index.txt"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "hello over h2\n");

    std::vector<std::optional<HttpResponse>> slow(4);
    std::vector<std::thread> browsers;
    for (auto& r : slow) {
        browsers.emplace_back([&r] { r = http_exchange(get_request("/slow/a.bin"), 30s); });
    }
    for (auto& b : browsers) b.join();
    for (const auto& r : slow) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.size(), 65536u);
    }

    const auto entries = nginx.access_entries(5);
    ASSERT_EQ(entries.size(), 5u);
    for (const AccessEntry& e : entries) {
        SCOPED_TRACE(e.request);
        EXPECT_EQ(e.protocol, "HTTP/2.0");
        EXPECT_EQ(e.server_name, "test.example");
        EXPECT_EQ(e.host, "127.0.0.1:8000");
        EXPECT_EQ(e.user_agent, "-");
        EXPECT_EQ(e.forwarded_for, "127.0.0.1");
        EXPECT_EQ(e.connection, entries[0].connection);
    }
    EXPECT_TRUE(settled_relay_log().empty()) << agent_->stderr_text();
}

TEST_F(Outbound, RelaysOfManyKeptAliveBrowsersShareOneHttp2Connection) {
    // The agent runs an engine per core: browsers' connections are watched and their relays
    // started on several of them, and the destination's HTTP/2 connection still carries all.
    testsupport::TestCa ca;
    ASSERT_TRUE(testsupport::trust_ca(ca));
    ASSERT_TRUE(testsupport::add_hosts_entries({"127.0.0.1 test.example"}));
    Site site;
    site.add("slow/b.bin", std::string(16384, 'b'));
    Nginx nginx(NginxOptions{site.root(), "location /slow/ { limit_rate 32k; }", "",
                             ca.server_cert(), ca.server_key()});
    ASSERT_TRUE(nginx.started()) << nginx.error_log();
    start(nginx.url("", "test.example"));

    constexpr int browsers = 12;
    constexpr int each = 3;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < browsers; ++i) {
        threads.emplace_back([&] {
            TcpConn conn(8000);
            for (int k = 0; k < each; ++k) {
                if (!conn.send("GET /slow/b.bin HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n")) return;
                auto r = conn.read_response(30s);
                if (r && r->status == 200 && r->body == std::string(16384, 'b')) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), browsers * each);
    const auto entries = nginx.access_entries(browsers * each);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(browsers * each));
    for (const AccessEntry& e : entries) {
        EXPECT_EQ(e.protocol, "HTTP/2.0");
        EXPECT_EQ(e.connection, entries[0].connection);
    }
    EXPECT_TRUE(settled_relay_log().empty()) << agent_->stderr_text();
}

TEST_F(Outbound, CertificateTheSystemDoesNotAcceptFailsTheRelay) {
    testsupport::TestCa ca;
    ASSERT_TRUE(testsupport::trust_ca(ca));
    ASSERT_TRUE(testsupport::add_hosts_entries({"127.0.0.1 test.example other.example"}));
    Site site;
    site.add("index.txt", "secret\n");
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        const char* host;
    } cases[] = {
        {"signed by an unknown authority", ca.unknown_server_cert(), ca.unknown_server_key(),
         "test.example"},
        {"trusted, but for other names", ca.server_cert(), ca.server_key(), "other.example"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Nginx nginx(NginxOptions{site.root(), "", "", tc.cert, tc.key});
        ASSERT_TRUE(nginx.started()) << nginx.error_log();
        start(nginx.url("", tc.host));
        expect_failed_relay(http_exchange(get_request("/index.txt")));
        EXPECT_TRUE(nginx.access_entries().empty());
    }
}

TEST_F(Outbound, TlsHandshakeThatNeverCompletesGivesUpAfterItsLimit) {
    // Accepts the connection, reads the client's hello and never answers.
    RawUpstream silent(testsupport::upstream_scripts::wait_for_close());
    start("https://127.0.0.1:" + port_text(silent.port()));
    const auto began = std::chrono::steady_clock::now();
    auto r = http_exchange(get_request("/index.html"), 40s);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(expect_failed_relay(r), "net/http: TLS handshake timeout");
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 25s);
}

// A switch request has a connection of its own, under the same limit.
TEST_F(Outbound, TlsHandshakeLimitHoldsForASwitchRequest) {
    RawUpstream silent(testsupport::upstream_scripts::wait_for_close());
    start("https://127.0.0.1:" + port_text(silent.port()));
    const auto began = std::chrono::steady_clock::now();
    auto r = http_exchange(get_request("/ws", {"Connection: Upgrade", "Upgrade: websocket"}), 40s);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(expect_failed_relay(r), "net/http: TLS handshake timeout");
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 25s);
}

// ---------------------------------------------------------------------------------------
// Automatic gzip

class Gzip : public Outbound {
protected:
    void SetUp() override {
        plain_ = text_lines(4000);
        // static.txt goes out precompressed with a Content-Length, dynamic.txt compressed on
        // the fly and chunked.
        site_.add_with_gzip("static.txt", plain_);
        site_.add("dynamic.txt", plain_);
        nginx_ = std::make_unique<Nginx>(
            NginxOptions{site_.root(), "gzip_static on;",
                         "gzip on; gzip_types text/plain; gzip_min_length 0;", "", ""});
        ASSERT_TRUE(nginx_->started()) << nginx_->error_log();
        start(nginx_->url());
    }
    // What nginx received as Accept-Encoding with the next request it logs.
    std::string next_accept_encoding() {
        const auto entries = nginx_->access_entries(++requests_);
        return entries.size() < requests_ ? "(no request)" : entries[requests_ - 1].accept_encoding;
    }
    // A request made to nginx directly, past the agent.
    std::optional<HttpResponse> direct(const std::string& request) {
        auto r = http_exchange(request, 10s, nginx_->port());
        next_accept_encoding();
        return r;
    }
    std::size_t requests_ = 0;
    std::string plain_;
    Site site_;
    std::unique_ptr<Nginx> nginx_;
};

TEST_F(Gzip, AnswerToTheClientsOwnRequestArrivesDecompressedAndChunked) {
    for (const char* path : {"/static.txt", "/dynamic.txt"}) {
        SCOPED_TRACE(path);
        // The test server compresses when asked.
        auto compressed = direct(get_request(path, {"Accept-Encoding: gzip"}));
        ASSERT_TRUE(compressed);
        ASSERT_EQ(compressed->header("Content-Encoding"), "gzip");

        auto r = http_exchange(get_request(path));
        ASSERT_TRUE(r);
        EXPECT_EQ(next_accept_encoding(), "gzip");
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->body == plain_) << "body of " << r->body.size() << " bytes";
        EXPECT_TRUE(r->chunked);
        EXPECT_EQ(r->count("Content-Encoding"), 0u);
        EXPECT_EQ(r->count("Content-Length"), 0u);
        EXPECT_EQ(r->header("Content-Type"), "text/plain");
    }
    EXPECT_TRUE(settled_relay_log().empty()) << agent_->stderr_text();
}

TEST_F(Gzip, BrowsersOwnEncodingPassesUntouched) {
    auto compressed = direct(get_request("/static.txt", {"Accept-Encoding: gzip"}));
    ASSERT_TRUE(compressed);
    auto r = http_exchange(get_request("/static.txt", {"Accept-Encoding: gzip"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(next_accept_encoding(), "gzip");
    EXPECT_EQ(r->header("Content-Encoding"), "gzip");
    EXPECT_EQ(r->header("Content-Length"), compressed->header("Content-Length"));
    EXPECT_TRUE(r->body == site_.read("static.txt.gz")) << "body of " << r->body.size() << " bytes";

    // An encoding the browser names that is not gzip reaches the test server as it is.
    auto identity = http_exchange(get_request("/dynamic.txt", {"Accept-Encoding: identity"}));
    ASSERT_TRUE(identity);
    EXPECT_EQ(next_accept_encoding(), "identity");
    EXPECT_EQ(identity->count("Content-Encoding"), 0u);
    EXPECT_TRUE(identity->body == plain_);
}

TEST_F(Gzip, RangeAndHeadGetNoAcceptEncoding) {
    auto range = http_exchange(get_request("/static.txt", {"Range: bytes=0-9"}));
    ASSERT_TRUE(range);
    EXPECT_EQ(next_accept_encoding(), "-");
    EXPECT_EQ(range->status, 206);
    EXPECT_EQ(range->body, plain_.substr(0, 10));

    TcpConn browser(8000);
    ASSERT_TRUE(browser.send(get_request("/static.txt", {}, "HEAD")));
    auto head = browser.read_response(10s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(next_accept_encoding(), "-");
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(plain_.size()));
    EXPECT_EQ(head->count("Content-Encoding"), 0u);
}

TEST_F(Outbound, GzipEncodingIsRecognisedWhateverItsLetterCase) {
    Site site;
    const std::string plain = text_lines(50);
    site.add_with_gzip("a.txt", plain);
    const std::string packed = site.read("a.txt.gz");
    RawUpstream up(testsupport::upstream_scripts::reply(
        answer("HTTP/1.1 200 OK", {"Content-Type: text/plain", "Content-Encoding: GZIP"}, packed)));
    start(up.url());
    auto r = http_exchange(get_request("/a.txt"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, plain);
    EXPECT_EQ(r->count("Content-Encoding"), 0u);
    EXPECT_EQ(r->count("Content-Length"), 0u);
    ASSERT_TRUE(up.wait_requests(1));
    EXPECT_EQ(up.requests()[0].count("Accept-Encoding"), 1u);
    EXPECT_EQ(up.requests()[0].header("Accept-Encoding"), "gzip");
}

// ---------------------------------------------------------------------------------------
// Proxies from the environment

// The name by which proxied tests reach their test server: not loopback as written, so the
// proxy rules apply to it.
constexpr const char* upstream_name = "test.example";

// A stand-in proxy that answers every request itself, and a test server that says so when
// it is reached directly.
struct ProxyOrDirect {
    RawUpstream proxy{testsupport::upstream_scripts::reply(answer("HTTP/1.1 200 OK", {}, "proxied"))};
    RawUpstream server{testsupport::upstream_scripts::reply(answer("HTTP/1.1 200 OK", {}, "direct"))};
    std::string proxy_address() const { return "127.0.0.1:" + port_text(proxy.port()); }
    std::string server_url(const std::string& host) const {
        return "http://" + host + ":" + port_text(server.port());
    }
};

TEST_F(Outbound, HttpsProxyCarriesTheTlsExchangeInAConnectTunnel) {
    testsupport::TestCa ca;
    ASSERT_TRUE(testsupport::trust_ca(ca));
    Site site;
    site.add("index.txt", "through the tunnel\n");
    Nginx nginx(NginxOptions{site.root(), "", "", ca.server_cert(), ca.server_key()});
    ASSERT_TRUE(nginx.started()) << nginx.error_log();
    const std::string connect_line =
        "CONNECT " + std::string(upstream_name) + ":" + port_text(nginx.port()) + " HTTP/1.1";
    // Only the proxy knows the test server's name: a relay that works went through it.
    const std::vector<std::string> proxy_hosts = {"127.0.0.1 test.example"};
    struct Case {
        const char* name;
        testsupport::TinyproxyOptions proxy;
        std::string variable;
        std::string value;  // "%s" stands for the proxy's address
        bool works;
    } cases[] = {
        {"a bare host and port", {"", "", proxy_hosts}, "HTTPS_PROXY", "%s", true},
        {"with the proxy's credentials", {"tester", "s3cret-pw", proxy_hosts}, "https_proxy",
         "http://tester:s3cret-pw@%s", true},
        {"with wrong credentials", {"tester", "s3cret-pw", proxy_hosts}, "HTTPS_PROXY",
         "http://tester:wrong-pw@%s", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        testsupport::Tinyproxy tinyproxy(tc.proxy);
        ASSERT_TRUE(tinyproxy.started()) << tinyproxy.log();
        std::string value = tc.value;
        value.replace(value.find("%s"), 2, tinyproxy.address());
        const std::size_t served_before = nginx.access_entries().size();
        start(nginx.url("", upstream_name), {tc.variable + "=" + value});
        auto r = http_exchange(get_request("/index.txt"));
        ASSERT_TRUE(r);
        const auto requests = tinyproxy.requests();
        ASSERT_FALSE(requests.empty()) << tinyproxy.log();
        EXPECT_EQ(requests[0], connect_line);
        if (tc.works) {
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, "through the tunnel\n");
            const auto entries = nginx.access_entries(served_before + 1);
            ASSERT_EQ(entries.size(), served_before + 1);
            EXPECT_EQ(entries.back().protocol, "HTTP/2.0");
            EXPECT_EQ(entries.back().server_name, upstream_name);
            EXPECT_EQ(entries.back().host, "127.0.0.1:8000");
            EXPECT_TRUE(settled_relay_log().empty()) << agent_->stderr_text();
        } else {
            expect_failed_relay(r);
            EXPECT_EQ(nginx.access_entries().size(), served_before);
        }
        const std::string all_log = agent_->stderr_text();
        EXPECT_EQ(all_log.find("s3cret-pw"), std::string::npos) << all_log;
        EXPECT_EQ(all_log.find("wrong-pw"), std::string::npos) << all_log;
    }
}

TEST_F(Outbound, HttpsUpstreamNamedInNoProxyIsReachedDirectly) {
    testsupport::TestCa ca;
    ASSERT_TRUE(testsupport::trust_ca(ca));
    ASSERT_TRUE(testsupport::add_hosts_entries({"127.0.0.1 test.example"}));
    Site site;
    site.add("index.txt", "direct\n");
    Nginx nginx(NginxOptions{site.root(), "", "", ca.server_cert(), ca.server_key()});
    ASSERT_TRUE(nginx.started()) << nginx.error_log();
    testsupport::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.started());
    start(nginx.url("", upstream_name),
          {"HTTPS_PROXY=" + tinyproxy.address(), "NO_PROXY=" + std::string(upstream_name)});
    auto r = http_exchange(get_request("/index.txt"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "direct\n");
    EXPECT_TRUE(tinyproxy.requests().empty()) << tinyproxy.log();
}

// The absolute-form target names the test server (never the browser's Host value, which
// would send the proxy to its own loopback); the Host header stays the browser's.
TEST_F(Outbound, HttpProxyGetsTheAbsoluteFormOfTheTestServerWithTheBrowsersHostAndCredentials) {
    ProxyOrDirect p;
    start(p.server_url(upstream_name) + "/base?a=1",
          {"HTTP_PROXY=http://tester:s3cret-pw@" + p.proxy_address()});
    auto r = http_exchange(get_request("/x?b=2"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "proxied");
    ASSERT_TRUE(p.proxy.wait_requests(1));
    const ReceivedRequest got = p.proxy.requests()[0];
    EXPECT_EQ(got.request_line, "GET " + p.server_url(upstream_name) + "/base/x?a=1&b=2 HTTP/1.1");
    EXPECT_EQ(got.header("Host"), "127.0.0.1:8000");
    EXPECT_EQ(got.count("Proxy-Authorization"), 1u);
    EXPECT_EQ(got.header("Proxy-Authorization"), "Basic dGVzdGVyOnMzY3JldC1wdw==");
    EXPECT_EQ(p.server.accepts(), 0);
    EXPECT_EQ(agent_->stderr_text().find("s3cret-pw"), std::string::npos);
}

TEST_F(Outbound, TinyproxyAsHttpProxyReachesTheTestServer) {
    Site site;
    site.add("index.txt", "via tinyproxy\n");
    Nginx nginx(site.root());
    ASSERT_TRUE(nginx.started()) << nginx.error_log();
    testsupport::Tinyproxy tinyproxy({"", "", {"127.0.0.1 test.example"}});
    ASSERT_TRUE(tinyproxy.started()) << tinyproxy.log();
    start(nginx.url("", upstream_name), {"http_proxy=" + tinyproxy.address()});
    const std::string host = std::string(upstream_name) + ":" + port_text(nginx.port());
    auto r = http_exchange(get_request("/index.txt"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "via tinyproxy\n");
    EXPECT_EQ(tinyproxy.requests(),
              std::vector<std::string>{"GET http://" + host + "/index.txt HTTP/1.1"});
    const auto entries = nginx.access_entries(1);
    ASSERT_EQ(entries.size(), 1u);
    // The request reached the test server although the browser's Host named the agent
    // (tinyproxy then sets Host from the target, as proxies may).
    EXPECT_EQ(entries[0].request, "GET /index.txt HTTP/1.1");
}

TEST_F(Outbound, Socks5ProxyResolvesTheTestServersName) {
    testsupport::TestCa ca;
    ASSERT_TRUE(testsupport::trust_ca(ca));
    Site site;
    site.add("index.txt", "via socks\n");
    // Only Dante knows the name.
    testsupport::Dante dante({"127.0.0.1 test.example"});
    ASSERT_TRUE(dante.started()) << dante.log();
    struct Case {
        const char* variable;
        std::string cert;
        std::string key;
        const char* protocol;
    } cases[] = {
        {"HTTP_PROXY", "", "", "HTTP/1.1"},
        {"HTTPS_PROXY", ca.server_cert(), ca.server_key(), "HTTP/2.0"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.variable);
        Nginx nginx(NginxOptions{site.root(), "", "", tc.cert, tc.key});
        ASSERT_TRUE(nginx.started()) << nginx.error_log();
        start(nginx.url("", upstream_name),
              {std::string(tc.variable) + "=socks5://" + dante.address()});
        auto r = http_exchange(get_request("/index.txt"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "via socks\n");
        // Dante's helper processes write their log lines on their own time.
        const std::string destination = "127.0.0.1." + port_text(nginx.port());
        bool seen = false;
        for (int i = 0; i < 250 && !seen; ++i) {
            const auto connections = dante.connections();
            seen = std::find(connections.begin(), connections.end(), destination) != connections.end();
            if (!seen) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(seen) << dante.log();
        const auto entries = nginx.access_entries(1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].host, "127.0.0.1:8000");
        EXPECT_EQ(entries[0].protocol, tc.protocol);
    }
}

TEST_F(Outbound, NoProxyExemptsTheHostsItNames) {
    ASSERT_TRUE(testsupport::add_hosts_entries({"127.0.0.1 test.example"}));
    ProxyOrDirect p;
    const std::string port = port_text(p.server.port());
    struct Case {
        std::vector<std::string> env;  // "{port}" stands for the test server's port
        const char* host;
        const char* reached;
    } cases[] = {
        {{}, "test.example", "proxied"},
        {{"NO_PROXY=test.example"}, "test.example", "direct"},
        {{"NO_PROXY= TEST.Example "}, "test.example", "direct"},
        {{"NO_PROXY=example"}, "test.example", "direct"},
        {{"NO_PROXY=.example"}, "test.example", "direct"},
        {{"NO_PROXY=*.example"}, "test.example", "direct"},
        {{"NO_PROXY=.test.example"}, "test.example", "proxied"},
        {{"NO_PROXY=est.example"}, "test.example", "proxied"},
        {{"NO_PROXY=*"}, "test.example", "direct"},
        {{"NO_PROXY=other.example, test.example:{port}"}, "test.example", "direct"},
        {{"NO_PROXY=test.example:1"}, "test.example", "proxied"},
        {{"NO_PROXY=127.0.0.1,127.0.0.0/8"}, "test.example", "proxied"},
        {{"no_proxy=test.example"}, "test.example", "direct"},
        {{"NO_PROXY=other.example", "no_proxy=test.example"}, "test.example", "proxied"},
        {{}, "localhost", "direct"},
        {{}, "127.0.0.1", "direct"},
    };
    for (const auto& tc : cases) {
        std::vector<std::string> env = {"HTTP_PROXY=" + p.proxy_address()};
        for (std::string entry : tc.env) {
            const std::size_t at = entry.find("{port}");
            if (at != std::string::npos) entry.replace(at, 6, port);
            env.push_back(entry);
        }
        SCOPED_TRACE(::testing::Message() << tc.host << " with " << ::testing::PrintToString(env));
        start(p.server_url(tc.host), env);
        auto r = http_exchange(get_request("/x"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, tc.reached);
    }
}

TEST_F(Outbound, HttpProxyUnderCgiIsRefusedWhateverTheUpstream) {
    ASSERT_TRUE(testsupport::add_hosts_entries({"127.0.0.1 test.example"}));
    ProxyOrDirect p;
    const std::string refused = "refusing to use HTTP_PROXY value in CGI environment";
    struct Case {
        const char* name;
        std::vector<std::string> env;  // "%s" stands for the stand-in proxy's address
        const char* host;
        const char* reached;  // nullptr: refused
    } cases[] = {
        {"upstream named in NO_PROXY", {"REQUEST_METHOD=GET", "HTTP_PROXY=%s", "NO_PROXY=test.example"},
         "test.example", nullptr},
        {"loopback upstream", {"REQUEST_METHOD=GET", "HTTP_PROXY=http://%s"}, "127.0.0.1", nullptr},
        {"lower-case variable", {"REQUEST_METHOD=POST", "http_proxy=%s"}, "localhost", nullptr},
        {"no proxy set", {"REQUEST_METHOD=GET"}, "test.example", "direct"},
        {"REQUEST_METHOD empty", {"REQUEST_METHOD=", "HTTP_PROXY=%s"}, "test.example", "proxied"},
        {"only an https proxy", {"REQUEST_METHOD=GET", "HTTPS_PROXY=%s"}, "test.example", "direct"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<std::string> env;
        for (std::string entry : tc.env) {
            const std::size_t at = entry.find("%s");
            if (at != std::string::npos) entry.replace(at, 2, p.proxy_address());
            env.push_back(entry);
        }
        const std::size_t proxied_before = p.proxy.requests().size();
        start(p.server_url(tc.host), env);
        auto r = http_exchange(get_request("/x"));
        ASSERT_TRUE(r);
        if (tc.reached == nullptr) {
            EXPECT_EQ(expect_failed_relay(r), refused);
            EXPECT_EQ(p.proxy.requests().size(), proxied_before);
        } else {
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, tc.reached);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Upstream values the client cannot serve

TEST_F(Outbound, UnservableTestServerValuesFailEachRelay) {
    struct Case {
        const char* value;
        const char* error;
    } cases[] = {
        {"", "unsupported protocol scheme \"\""},
        {"voiptest", "unsupported protocol scheme \"\""},
        {"name:123", "unsupported protocol scheme \"name\""},
        {"http://", "http: no Host in request URL"},
        {"https://", "http: no Host in request URL"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string("-testServer \"") + tc.value + "\"");
        start(tc.value);
        auto ping = http_exchange(get_request("/ping"));
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->body, "pong\n");
        EXPECT_EQ(expect_failed_relay(http_exchange(get_request("/index.html"))), tc.error);
    }
}

// ---------------------------------------------------------------------------------------
// Interim answers and Expect

TEST_F(Outbound, AtMostFiveInterimAnswersBeforeTheFinalOne) {
    for (int interim : {5, 6}) {
        SCOPED_TRACE(::testing::Message() << interim << " interim answers");
        RawUpstream up([interim](UpstreamConn& c, const ReceivedRequest&) {
            for (int i = 0; i < interim; ++i) {
                c.send("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
            }
            c.send(answer("HTTP/1.1 200 OK", {"Content-Type: text/plain"}, "final"));
        });
        start(up.url());
        auto r = http_exchange(get_request("/page"));
        if (interim <= 5) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(r->raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r->raw;
            EXPECT_EQ(r->count("Link"), 0u);
            EXPECT_EQ(r->body, "final");
            EXPECT_TRUE(settled_relay_log().empty()) << agent_->stderr_text();
        } else {
            expect_failed_relay(r);
        }
        agent_.reset();
    }
}

// The browser hears "100 Continue" from the agent only once the test server asked for the
// body; the body then goes through.
TEST_F(Outbound, ExpectContinueIsPassedOnWhenTheTestServerAsksForTheBody) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        ASSERT_TRUE(req.body_held);
        std::this_thread::sleep_for(300ms);
        c.send("HTTP/1.1 100 Continue\r\n\r\n");
        const auto body = c.read_held_body();
        c.send(answer("HTTP/1.1 201 Created", {}, "got " + body.value_or("nothing")));
    });
    up.hold_bodies(UpstreamConn::Hold::expect_continue);
    start(up.url());
    TcpConn browser(8000);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(browser.send("PUT /upload HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nExpect: 100-continue\r\n"
                             "Content-Length: 5\r\n\r\n"));
    auto interim = browser.read_response(10s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 250ms);
    ASSERT_TRUE(browser.send("hello"));
    auto r = browser.read_response(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "got hello");
    EXPECT_EQ(up.requests().size(), 1u);
    EXPECT_TRUE(settled_relay_log().empty()) << agent_->stderr_text();
}

// A final answer instead of "100 Continue" is relayed like any other: the browser gets no
// "100 Continue", the body is never sent, the request reaches the test server once, and
// nothing is logged. The agent then closes the browser's connection, whose unread body must
// not be taken for a next request, and the outbound connection, which the test server may
// still expect the body on.
TEST_F(Outbound, FinalAnswerInsteadOfContinueIsRelayedWithoutTheBody) {
    struct Case {
        const char* status;
        std::string body;
    } cases[] = {
        {"HTTP/1.1 417 Expectation Failed", ""},
        {"HTTP/1.1 417 Expectation Failed", "expectations are not supported"},
        {"HTTP/1.1 401 Unauthorized", "who are you"},
        {"HTTP/1.1 200 OK", "early"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.status) + " with " + std::to_string(tc.body.size()) + " body bytes");
        RawUpstream up([&](UpstreamConn& c, const ReceivedRequest& req) {
            if (req.body_held) {
                c.send(answer(tc.status, {"Content-Type: text/plain"}, tc.body));
                return;
            }
            c.send(answer("HTTP/1.1 200 OK", {}, "next"));
        });
        up.hold_bodies(UpstreamConn::Hold::expect_continue);
        start(up.url());
        TcpConn browser(8000);
        ASSERT_TRUE(browser.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nExpect: 100-continue\r\n"
                                 "Content-Type: text/plain\r\nContent-Length: 5000\r\n\r\n"));
        auto r = browser.read_response(10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status_line, tc.status);
        EXPECT_EQ(r->body, tc.body);
        EXPECT_EQ(r->header("Connection"), "close");
        // A browser that sends the body all the same: it is never read as a request.
        browser.send(std::string(5000, 'b'));
        const auto rest = browser.read_until_close(5s);
        EXPECT_TRUE(rest.closed);
        EXPECT_TRUE(rest.bytes.empty()) << rest.bytes.substr(0, 200);

        // Past the client's wait for "100 Continue": nothing more reaches the test server.
        std::this_thread::sleep_for(1500ms);
        const auto got = up.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].header("Expect"), "100-continue");
        EXPECT_FALSE(got[0].discarded_body) << "the body reached the test server";
        EXPECT_TRUE(settled_relay_log().empty()) << agent_->stderr_text();

        // The next relay goes on a new connection.
        auto next = http_exchange(get_request("/next"));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "next");
        ASSERT_EQ(up.requests().size(), 2u);
        EXPECT_EQ(up.requests()[1].connection, 1u);
        EXPECT_TRUE(settled_relay_log().empty()) << agent_->stderr_text();
        agent_.reset();
    }
}

TEST_F(Outbound, ExpectContinueBodyFollowsWhenNoInterimAnswerComes) {
    // Never sends "100 Continue"; answers once the whole body has arrived.
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        c.send(answer("HTTP/1.1 201 Created", {}, "got " + std::to_string(req.body.size())));
    });
    start(up.url());
    const std::string body(5000, 'b');
    TcpConn browser(8000);
    ASSERT_TRUE(browser.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n"
                             "Content-Type: application/octet-stream\r\nExpect: 100-continue\r\n"
                             "Content-Length: 5000\r\nConnection: close\r\n\r\n" + body));
    auto r = browser.read_response(10s);
    // The agent may tell the browser to go on first.
    if (r && r->status == 100) r = browser.read_response(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "got 5000");
    ASSERT_TRUE(up.wait_requests(1, 10s));
    const ReceivedRequest got = up.requests()[0];
    EXPECT_EQ(got.header("Expect"), "100-continue");
    EXPECT_TRUE(got.body == body);
}

}  // namespace
