// The agent's HTTP service on 127.0.0.1:8000 as a browser meets it: /ping, the origin
// policy, routing, clean-path redirects and the server's fixed replies.
#include <gtest/gtest.h>

#include "tests/support/agent_process.hpp"
#include "tests/support/http_client.hpp"

namespace {

using testsupport::AgentProcess;
using testsupport::get_request;
using testsupport::http_exchange;
using testsupport::TcpConn;
using namespace std::chrono_literals;

class Routes : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {"-udpTestHost", "127.0.0.1"}) {
        agent_ = std::make_unique<AgentProcess>(std::move(args));
        ASSERT_TRUE(agent_->wait_listening());
    }
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Routes, PingWireBytes) {
    start();
    auto r = http_exchange(get_request("/ping", {"Origin: http://localhost:8080"}));
    ASSERT_TRUE(r);
    // Everything but the Date value, byte for byte.
    std::string date = r->header("Date").value_or("?");
    std::string expected = "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: http://localhost:8080\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\nDate: " + date +
                           "\r\nContent-Length: 5\r\nConnection: close\r\n\r\npong\n";
    EXPECT_EQ(r->raw, expected);
    EXPECT_EQ(date.size(), 29u);
    EXPECT_EQ(date.substr(date.size() - 4), " GMT");
}

TEST_F(Routes, OriginPolicyTable) {
    const std::string server = "http://upstream.test:8081/base";
    start({"-testServer", server});
    struct Case {
        std::vector<std::string> origin_lines;
        std::string expected;
    } cases[] = {
        {{"Origin: http://localhost:8080"}, "http://localhost:8080"},
        {{"Origin: http://127.0.0.1:8080"}, "http://127.0.0.1:8080"},
        {{"Origin: " TESTTOOL_DEFAULT_TEST_SERVER}, TESTTOOL_DEFAULT_TEST_SERVER},
        {{}, server},
        {{"Origin: "}, server},
        {{"Origin: http://localhost:8080/"}, server},
        {{"Origin: http://localhost:8000"}, server},
        {{"Origin: HTTP://LOCALHOST:8080"}, server},
        {{"Origin: null"}, server},
        {{"Origin: http://evil.test", "Origin: http://localhost:8080"}, server},
        {{"origin: http://127.0.0.1:8080"}, "http://127.0.0.1:8080"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.origin_lines.empty() ? "(none)" : tc.origin_lines.front());
        auto r = http_exchange(get_request("/ping", tc.origin_lines));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->count("Access-Control-Allow-Origin"), 1u);
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), tc.expected);
        EXPECT_EQ(r->body, "pong\n");
    }
}

TEST_F(Routes, EmptyTestServerGivesEmptyOriginHeader) {
    start({"-testServer="});
    auto r = http_exchange(get_request("/ping"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "");
}

TEST_F(Routes, PingAnswersEveryMethodAndIgnoresTheBody) {
    start();
    for (const char* method : {"GET", "POST", "OPTIONS", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        std::string req = std::string(method) +
                          " /ping?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 4\r\n"
                          "Connection: close\r\n\r\nbody";
        auto r = http_exchange(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "pong\n");
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->count("Access-Control-Allow-Origin"), 1u);
    }
}

TEST_F(Routes, ExactMatchOnTheDecodedPath) {
    start({"-testServer", ""});
    // /%70ing decodes to /ping; the look-alikes go to the catch-all, which has no Origin header.
    auto hit = http_exchange(get_request("/%70ing"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->body, "pong\n");
    for (const char* path : {"/ping/", "/Ping", "/algtest", "/ping/x"}) {
        SCOPED_TRACE(path);
        auto r = http_exchange(get_request(path));
        ASSERT_TRUE(r);
        EXPECT_NE(r->body, "pong\n");
        EXPECT_EQ(r->count("Access-Control-Allow-Origin"), 0u);
    }
}

TEST_F(Routes, UncleanPathsAreRedirected) {
    start();
    struct Case {
        std::string method;
        std::string target;
        std::string location;
    } cases[] = {
        {"GET", "//ping", "/ping"},
        {"GET", "/x/../ping?a=1", "/ping?a=1"},
        {"GET", "/a/./b/", "/a/b/"},
        {"POST", "/a//b", "/a/b"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        auto r = http_exchange(get_request(tc.target, {}, tc.method));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status_line, "HTTP/1.1 301 Moved Permanently");
        EXPECT_EQ(r->header("Location"), tc.location);
        if (tc.method == "GET") {
            EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(r->body, "<a href=\"" + tc.location + "\">Moved Permanently</a>.\n\n");
        } else {
            EXPECT_EQ(r->body, "");
        }
        EXPECT_EQ(r->count("Access-Control-Allow-Origin"), 0u);
    }
}

TEST_F(Routes, HeadLimitAndBadRequests) {
    start();
    std::string start_line = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nX-Pad: ";
    auto head_of = [&](size_t total) {
        return start_line + std::string(total - start_line.size() - 4, 'a') + "\r\n\r\n";
    };
    auto ok = http_exchange(head_of(1052672));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "pong\n");
    {
        TcpConn c(8000);
        c.send(head_of(1052673));
        const auto got = c.read_until_close(5s);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes,
                  "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    }
    {
        TcpConn c(8000);
        c.send("GET /ping HTTP/1.1\r\n\r\n");
        const auto got = c.read_until_close(5s);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes,
                  "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header");
    }
    {
        TcpConn c(8000);
        c.send("GET /ping HTTP/3.0\r\nHost: a\r\n\r\n");
        auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status_line, "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version");
    }
    // The agent is unharmed.
    auto after = http_exchange(get_request("/ping"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "pong\n");
}

TEST_F(Routes, KeepAliveAndHttp10) {
    start();
    TcpConn c(8000);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n"));
        auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "pong\n");
    }
    TcpConn old(8000);
    ASSERT_TRUE(old.send("GET /ping HTTP/1.0\r\n\r\n"));
    auto r = old.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "pong\n");
    EXPECT_TRUE(old.wait_closed(2s));
}

TEST_F(Routes, PingIsAnsweredWhileAProbeRuns) {
    // Nothing answers on 5060, so the probe on the first connection waits its 5 seconds.
    start();
    TcpConn probe(8000);
    ASSERT_TRUE(probe.send(get_request("/algTest")));
    ASSERT_TRUE(agent_->wait_for_log("starting test. localAddr: ", 5s));
    auto r = http_exchange(get_request("/ping"), 2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "pong\n");
    EXPECT_TRUE(probe.read_some(50ms).empty()) << "the probe answered before its wait";
}

}  // namespace

namespace {

TEST(AcceptFailures, BackOffWhileOutOfDescriptorsThenRecover) {
#ifdef TESTTOOL_SANITIZED
    // The sanitizer runtime needs descriptors of its own for its checks; out of them it
    // reports false faults. The release run covers this case.
    GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
    // The agent under a descriptor limit of 16: connections beyond it cannot be accepted.
    AgentProcess agent({"--nofile=16", "--", TESTTOOL_BINARY}, {}, {}, "/usr/bin/prlimit");
    ASSERT_TRUE(agent.wait_listening());
    std::vector<TcpConn> held;
    for (int i = 0; i < 24; ++i) held.emplace_back(8000);
    ASSERT_TRUE(agent.wait_for_log("retrying in 10ms", 10s)) << agent.stderr_text();
    auto lines = agent.log_messages();
    EXPECT_EQ(lines.at(2),
              "http: Accept error: accept tcp 127.0.0.1:8000: accept4: too many open files; "
              "retrying in 5ms");
    held.clear();
    auto r = http_exchange(get_request("/ping"), 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "pong\n");
}

}  // namespace
