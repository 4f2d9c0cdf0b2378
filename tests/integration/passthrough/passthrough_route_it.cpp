// The pass-through as the browser and the test server meet it: the real agent relays to a
// scripted upstream that records the exact bytes it receives, and to a real nginx.
#include <condition_variable>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/agent_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/relay_test.hpp"
#include "tests/support/raw_upstream.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::answer;
using testsupport::chunk;
using testsupport::Gate;
using testsupport::get_request;
using testsupport::http_exchange;
using testsupport::peak_rss_kib;
using testsupport::RawUpstream;
using testsupport::ReceivedRequest;
using testsupport::TcpConn;
using testsupport::UpstreamConn;

class PassThrough : public testsupport::RelayTest {};

// Reads from the connection until the text has arrived; everything read so far.
std::string read_until(TcpConn& c, std::string& seen, const std::string& text,
                       std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::string got = c.read_some(100ms);
        if (got.empty() && !c.connected()) break;
        seen += got;
    }
    return seen;
}

TEST_F(PassThrough, TestServerReceivesExactlyThePreparedRequest) {
    RawUpstream up(testsupport::upstream_scripts::reply(answer("HTTP/1.1 200 OK", {}, "ok")));
    start(up.url());
    auto r = http_exchange("GET /index.html?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n"
                           "Accept-Language: de\r\nX-Custom: a\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    ASSERT_TRUE(up.wait_requests(1));
    // HTTP/1.1, the browser's Host, no User-Agent, Accept or Expect of the client's own, no
    // Connection, one X-Forwarded-For, and the client's own request for gzip.
    EXPECT_EQ(up.requests()[0].raw,
              "GET /index.html?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nAccept-Language: de\r\n"
              "X-Custom: a\r\nX-Forwarded-For: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_TRUE(settled_relay_log().empty());
}

TEST_F(PassThrough, HeaderRulesOnTheWire) {
    RawUpstream up(testsupport::upstream_scripts::reply(answer("HTTP/1.1 200 OK", {}, "ok")));
    start(up.url());
    struct Case {
        const char* name;
        std::vector<std::string> browser_lines;
        std::vector<std::pair<std::string, std::string>> expected;  // value "" = absent
    } cases[] = {
        {"no User-Agent from the browser: none arrives", {}, {{"User-Agent", ""}, {"Host", "127.0.0.1:8000"}}},
        {"the browser's User-Agent arrives unchanged", {"User-Agent: Browser/1.0 (x)"},
         {{"User-Agent", "Browser/1.0 (x)"}}},
        {"TE: trailers, deflate arrives as Te: trailers", {"TE: trailers, deflate"}, {{"Te", "trailers"}}},
        {"TE: deflate is dropped", {"TE: deflate"}, {{"Te", ""}}},
        {"two X-Forwarded-For lines arrive as one", {"X-Forwarded-For: 10.0.0.1", "X-Forwarded-For: 10.0.0.2"},
         {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 127.0.0.1"}}},
        {"headers that Connection names are removed with it",
         {"X-Private: secret", "Keep-Alive: 300", "Proxy-Authorization: Basic eDp5"},
         {{"X-Private", ""}, {"Connection", ""}, {"Keep-Alive", ""}, {"Proxy-Authorization", ""}}},
    };
    const std::size_t cases_count = std::size(cases);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<std::string> lines = tc.browser_lines;
        std::string request = "GET /h HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n";
        for (const auto& l : lines) request += l + "\r\n";
        request += "Connection: close, X-Private\r\n\r\n";
        const std::size_t before = up.requests().size();
        auto r = http_exchange(request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        ASSERT_TRUE(up.wait_requests(before + 1));
        const ReceivedRequest got = up.requests()[before];
        for (const auto& [name, value] : tc.expected) {
            if (value.empty()) {
                EXPECT_EQ(got.count(name), 0u) << name;
            } else {
                EXPECT_EQ(got.count(name), 1u) << name;
                EXPECT_EQ(got.header(name), value) << name;
            }
        }
        EXPECT_EQ(got.count("X-Forwarded-For"), 1u);
        EXPECT_EQ(got.count("Accept"), 0u);
        EXPECT_EQ(got.count("Expect"), 0u);
        EXPECT_EQ(got.count("Forwarded"), 0u);
        EXPECT_EQ(got.count("X-Forwarded-Host"), 0u);
    }
    // Each browser asked to close its connection; the outbound connection stayed open.
    EXPECT_EQ(up.accepts(), 1);

    // Whatever Host the browser used for the agent is the Host the test server sees.
    auto r = http_exchange("GET /h HTTP/1.1\r\nHost: localhost:8000\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r);
    ASSERT_TRUE(up.wait_requests(cases_count + 1));
    EXPECT_EQ(up.requests().back().header("Host"), "localhost:8000");
}

TEST_F(PassThrough, PathAndQueryJoinTheUpstreamUrl) {
    RawUpstream up(testsupport::upstream_scripts::reply(answer("HTTP/1.1 200 OK", {}, "ok")));
    start(up.url("/base?a=1"));
    struct Case {
        const char* target;
        const char* request_line;
    } cases[] = {
        {"/x?b=2", "GET /base/x?a=1&b=2 HTTP/1.1"},
        {"/", "GET /base/?a=1 HTTP/1.1"},
        {"/a%2Fb", "GET /base/a%2Fb?a=1 HTTP/1.1"},
        {"/ping/", "GET /base/ping/?a=1 HTTP/1.1"},
        {"/Ping", "GET /base/Ping?a=1 HTTP/1.1"},
        {"/algtest/more", "GET /base/algtest/more?a=1 HTTP/1.1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        const std::size_t before = up.requests().size();
        auto r = http_exchange(get_request(tc.target));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "ok");
        ASSERT_TRUE(up.wait_requests(before + 1));
        EXPECT_EQ(up.requests()[before].request_line, tc.request_line);
    }
}

TEST_F(PassThrough, ApiLookAlikesAndEscapesReachTheTestServer) {
    RawUpstream up(testsupport::upstream_scripts::reply(answer("HTTP/1.1 200 OK", {}, "relayed")));
    start(up.url());
    for (const char* target : {"/ping/", "/Ping", "/a%2Fb"}) {
        SCOPED_TRACE(target);
        const std::size_t before = up.requests().size();
        auto r = http_exchange(get_request(target));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "relayed");
        EXPECT_EQ(r->count("Access-Control-Allow-Origin"), 0u);
        ASSERT_TRUE(up.wait_requests(before + 1));
        EXPECT_EQ(up.requests()[before].request_line, std::string("GET ") + target + " HTTP/1.1");
    }
}

TEST_F(PassThrough, UserInformationAndFragmentOfTheUpstreamAreUnused) {
    RawUpstream up(testsupport::upstream_scripts::reply(answer("HTTP/1.1 200 OK", {}, "ok")));
    start("http://user:secret@127.0.0.1:" + std::to_string(up.port()) + "/base#frag");
    auto r = http_exchange(get_request("/x"));
    ASSERT_TRUE(r);
    ASSERT_TRUE(up.wait_requests(1));
    const ReceivedRequest got = up.requests()[0];
    EXPECT_EQ(got.request_line, "GET /base/x HTTP/1.1");
    EXPECT_EQ(got.count("Authorization"), 0u);
    EXPECT_EQ(got.raw.find("frag"), std::string::npos);
    EXPECT_EQ(got.raw.find("secret"), std::string::npos);
}

TEST_F(PassThrough, AnswersAreRelayedUnchangedButForHopHeaders) {
    std::string location;
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
        c.send(answer("HTTP/1.1 302 Found",
                      {"Date: Mon, 01 Jan 2024 00:00:00 GMT", "Location: " + location,
                       "Set-Cookie: a=1; Path=/; Domain=127.0.0.1", "Connection: X-Hop",
                       "X-Hop: gone", "Keep-Alive: timeout=5", "Set-Cookie: b=2",
                       "Content-Type: text/html"},
                      "<a>moved</a>"));
    });
    location = up.url("/elsewhere");
    start(up.url());
    auto r = http_exchange(get_request("/go"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 302 Found");
    EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"},
                              {"Location", location},
                              {"Set-Cookie", "a=1; Path=/; Domain=127.0.0.1"},
                              {"Set-Cookie", "b=2"},
                              {"Content-Type", "text/html"},
                              {"Content-Length", "12"},
                              {"Connection", "close"}}));
    EXPECT_EQ(r->body, "<a>moved</a>");
}

TEST_F(PassThrough, StreamedAnswersReachTheBrowserPieceByPiece) {
    struct Case {
        const char* name;
        std::string head;
        bool chunked;
    } cases[] = {
        {"event stream with a parameter and a declared length",
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nContent-Length: 1000\r\n\r\n",
         false},
        {"chunked, length not declared",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"until close, length not declared", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Gate first;
        Gate second;
        RawUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
            c.send(tc.head);
            if (!first.wait()) return;
            c.send(tc.chunked ? chunk("data: one\n\n") : "data: one\n\n");
            if (!second.wait()) return;
            c.send(tc.chunked ? chunk("data: two\n\n") : "data: two\n\n");
            c.close();
        });
        start(up.url());
        TcpConn browser(8000);
        ASSERT_TRUE(browser.send(get_request("/events")));
        std::string seen;
        // The head arrives before the first event exists, each event before the next one.
        read_until(browser, seen, "\r\n\r\n");
        ASSERT_NE(seen.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << seen;
        first.open();
        read_until(browser, seen, "data: one");
        EXPECT_NE(seen.find("data: one"), std::string::npos) << seen;
        second.open();
        read_until(browser, seen, "data: two");
        EXPECT_NE(seen.find("data: two"), std::string::npos) << seen;
        agent_.reset();
    }
}

TEST_F(PassThrough, TrailersArrive) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        const bool announced = req.request_line.find("/announced") != std::string::npos;
        c.send(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n") +
               (announced ? "Trailer: X-Checksum\r\n" : "") + "Transfer-Encoding: chunked\r\n\r\n" +
               chunk("abc") + "0\r\nX-Checksum: 900150983cd24fb0\r\n" +
               (announced ? "" : "X-Extra: 1\r\n") + "\r\n");
    });
    start(up.url());
    auto r = http_exchange(get_request("/announced", {"TE: trailers"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abc");
    EXPECT_TRUE(r->chunked);
    EXPECT_EQ(r->header("Trailer"), "X-Checksum");
    EXPECT_EQ(r->trailers, (std::vector<std::pair<std::string, std::string>>{
                               {"X-Checksum", "900150983cd24fb0"}}));
    ASSERT_TRUE(up.wait_requests(1));
    EXPECT_EQ(up.requests()[0].header("Te"), "trailers");

    auto unannounced = http_exchange(get_request("/unannounced"));
    ASSERT_TRUE(unannounced);
    EXPECT_EQ(unannounced->count("Trailer"), 0u);
    EXPECT_EQ(unannounced->trailers, (std::vector<std::pair<std::string, std::string>>{
                                         {"X-Checksum", "900150983cd24fb0"}, {"X-Extra", "1"}}));
}

TEST_F(PassThrough, CutOffBodyAbortsTheBrowsersResponse) {
    const std::string part(100000, 'x');
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest& req) {
        if (req.request_line.find("/cut") == std::string::npos) {
            c.send(answer("HTTP/1.1 200 OK", {}, "fine"));
            return;
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + part);
        c.close();
    });
    start(up.url());
    TcpConn browser(8000);
    ASSERT_TRUE(browser.send(get_request("/cut")));
    const auto cut = browser.read_until_close();
    EXPECT_TRUE(cut.closed);
    const std::string& got = cut.bytes;
    EXPECT_NE(got.find("Content-Length: 1000000"), std::string::npos);
    const std::size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // Everything relayed before the cut arrives; the response stays incomplete.
    EXPECT_EQ(got.size() - head_end - 4, part.size());
    ASSERT_TRUE(agent_->wait_for_log("read error during body copy"));

    // The agent goes on serving, relays included.
    auto ping = http_exchange(get_request("/ping"));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, "pong\n");
    auto again = http_exchange(get_request("/fine"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "fine");
    const auto log = settled_relay_log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].find("http: proxy"), 0u) << log[0];
}

TEST_F(PassThrough, UnreachableTestServerGives502AndOneLogLine) {
    start("http://127.0.0.1:" + std::to_string(testsupport::free_tcp_port()));
    auto r = http_exchange(get_request("/index.html"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Content-Length"), "0");
    const auto log = settled_relay_log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("http: proxy error: ", 0), 0u);
    EXPECT_GT(log[0].size(), std::string("http: proxy error: ").size());
}

TEST_F(PassThrough, FailuresBeforeTheStatusGive502WithNoBody) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        if (req.request_line.find("/switch") != std::string::npos) {
            c.send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n");
        } else if (req.request_line.find("/bare101") != std::string::npos) {
            c.send("HTTP/1.1 101 Switching Protocols\r\n\r\n");
        } else {
            c.send("this is no HTTP answer\r\n\r\n");
        }
        c.close();
    });
    start(up.url());
    struct Case {
        std::string request;
        std::string log_text;
    } cases[] = {
        {get_request("/switch"),
         "http: proxy error: backend tried to switch protocol \"x\" when \"\" was requested"},
        {get_request("/bare101"),
         "http: proxy error: internal error: 101 switching protocols response with non-writable body"},
        {get_request("/garbage"), "http: proxy error: "},
        {get_request("/ws", {"Connection: Upgrade", "Upgrade: caf\xc3\xa9"}),
         "http: proxy error: client tried to switch to invalid protocol \"caf\u00e9\""},
    };
    std::size_t lines = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.log_text);
        auto r = http_exchange(tc.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502);
        EXPECT_EQ(r->body, "");
        ++lines;
        const auto log = settled_relay_log(lines);
        ASSERT_EQ(log.size(), lines);
        EXPECT_EQ(log.back().rfind(tc.log_text, 0), 0u) << log.back();
    }
    // The invalid protocol was refused before anything was sent.
    EXPECT_EQ(up.requests().size(), 3u);
}

TEST_F(PassThrough, BrowserLeavingWhileTheTestServerWaitsAbandonsTheExchange) {
    RawUpstream up(testsupport::upstream_scripts::wait_for_close());
    start(up.url());
    {
        TcpConn browser(8000);
        ASSERT_TRUE(browser.send(get_request("/slow")));
        ASSERT_TRUE(up.wait_requests(1));
    }  // the browser leaves
    EXPECT_TRUE(up.wait_peer_closes(1));
    const auto log = settled_relay_log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "http: proxy error: context canceled");
}

TEST_F(PassThrough, SequentialRelaysReuseOneUpstreamConnection) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        c.send(answer("HTTP/1.1 200 OK", {}, req.request_line));
    });
    start(up.url());
    for (int i = 0; i < 3; ++i) {
        auto r = http_exchange(get_request("/new-browser-connection/" + std::to_string(i)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "GET /new-browser-connection/" + std::to_string(i) + " HTTP/1.1");
    }
    TcpConn browser(8000);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(browser.send("GET /same/" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n"));
        auto r = browser.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "GET /same/" + std::to_string(i) + " HTTP/1.1");
    }
    EXPECT_EQ(up.accepts(), 1);
}

// Three relays at once need three upstream connections; once they have ended at most two
// stay idle for the destination, so the next three at once reuse two and open one.
TEST_F(PassThrough, AtMostTwoIdleConnectionsStayPerDestination) {
    std::mutex m;
    std::condition_variable all_in;
    int waiting = 0;
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest& req) {
        std::unique_lock<std::mutex> hold(m);
        const int place = ++waiting % 3;
        if (place == 0) all_in.notify_all();
        all_in.wait_for(hold, 5s, [&] { return waiting % 3 == 0; });
        hold.unlock();
        // The answers end one after another, as relays usually do.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * place));
        c.send(answer("HTTP/1.1 200 OK", {}, req.request_line));
    });
    start(up.url());
    auto three_at_once = [&] {
        std::vector<std::thread> browsers;
        std::atomic<int> good{0};
        for (int i = 0; i < 3; ++i) {
            browsers.emplace_back([&] {
                auto r = http_exchange(get_request("/x"));
                if (r && r->status == 200) ++good;
            });
        }
        for (auto& t : browsers) t.join();
        return good.load();
    };
    ASSERT_EQ(three_at_once(), 3);
    EXPECT_EQ(up.accepts(), 3);
    ASSERT_TRUE(up.wait_peer_closes(1));
    ASSERT_EQ(three_at_once(), 3);
    EXPECT_EQ(up.accepts(), 4);
    EXPECT_TRUE(settled_relay_log().empty());
}

TEST_F(PassThrough, ConcurrentRelaysShareTheClient) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        c.send(answer("HTTP/1.1 200 OK", {}, std::string(50000, req.request_line[5])));
    });
    start(up.url());
    std::vector<std::thread> browsers;
    std::atomic<int> good{0};
    for (int i = 0; i < 12; ++i) {
        browsers.emplace_back([&, i] {
            const char c = static_cast<char>('a' + i);
            for (int k = 0; k < 5; ++k) {
                auto r = http_exchange(get_request(std::string("/") + c));
                if (r && r->body == std::string(50000, c)) ++good;
            }
        });
    }
    for (auto& t : browsers) t.join();
    EXPECT_EQ(good.load(), 60);
    EXPECT_TRUE(settled_relay_log().empty());
}

TEST_F(PassThrough, RequestBodiesAreRelayed) {
    RawUpstream up(testsupport::upstream_scripts::reply(answer("HTTP/1.1 200 OK", {}, "ok")));
    start(up.url());
    struct Case {
        const char* name;
        std::string request;
        std::optional<std::string> content_length;
        std::optional<std::string> transfer_encoding;
        std::string body;
    } cases[] = {
        {"declared length", "POST /p HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 5\r\n\r\nhello",
         "5", std::nullopt, "hello"},
        {"chunked",
         "POST /p HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("hel") +
             chunk("lo") + "0\r\n\r\n",
         std::nullopt, "chunked", "hello"},
        {"empty POST says so", "POST /p HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 0\r\n\r\n", "0",
         std::nullopt, ""},
        {"GET has no body", "GET /p HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n", std::nullopt, std::nullopt, ""},
        {"DELETE without body", "DELETE /p HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 0\r\n\r\n",
         std::nullopt, std::nullopt, ""},
    };
    TcpConn browser(8000);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::size_t before = up.requests().size();
        ASSERT_TRUE(browser.send(tc.request));
        auto r = browser.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "ok");
        ASSERT_TRUE(up.wait_requests(before + 1));
        const ReceivedRequest got = up.requests()[before];
        EXPECT_EQ(got.header("Content-Length"), tc.content_length);
        EXPECT_EQ(got.header("Transfer-Encoding"), tc.transfer_encoding);
        EXPECT_EQ(got.body, tc.body);
    }
}

TEST_F(PassThrough, HeadAnswerKeepsItsLengthAndTheConnection) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        if (req.request_line.rfind("HEAD", 0) == 0) {
            c.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1234\r\n\r\n");
        } else {
            c.send(answer("HTTP/1.1 200 OK", {}, "after"));
        }
    });
    start(up.url());
    TcpConn browser(8000);
    ASSERT_TRUE(browser.send("HEAD /file HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n"));
    auto head = browser.read_response(10s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Length"), "1234");
    ASSERT_TRUE(browser.send(get_request("/next")));
    auto next = browser.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "after");
    EXPECT_EQ(up.accepts(), 1);
}

TEST_F(PassThrough, LargeBodyStreamsWithFlatMemory) {
    constexpr std::size_t total = 100u << 20;
    constexpr std::size_t piece = 1u << 16;
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest& req) {
        if (req.request_line.find("/small") != std::string::npos) {
            c.send(answer("HTTP/1.1 200 OK", {}, std::string(1000, 's')));
            return;
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(total) + "\r\n\r\n");
        std::string block(piece, '\0');
        for (std::size_t sent = 0; sent < total; sent += piece) {
            for (std::size_t i = 0; i < piece; i += 4096) block[i] = static_cast<char>((sent + i) / 4096);
            if (!c.send(block)) return;
        }
    });
    // libcurl keeps a copy of the piece it holds at each pause; a sanitizer build's quarantine
    // would hold every one of them after its release, so it gets a small one here.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    start(up.url(), {std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") +
                     "quarantine_size_mb=8"});
    ASSERT_TRUE(http_exchange(get_request("/small")));
    const long before = peak_rss_kib(agent_->pid());
    ASSERT_GT(before, 0);

    TcpConn browser(8000);
    ASSERT_TRUE(browser.send(get_request("/big")));
    std::string seen;
    read_until(browser, seen, "\r\n\r\n");
    std::size_t head_end = seen.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // The browser stalls while the test server pushes as fast as it can.
    std::this_thread::sleep_for(500ms);
    std::size_t body = seen.size() - head_end - 4;
    std::size_t mismatches = 0;
    std::size_t checked_from = 0;
    auto check = [&](const std::string& bytes, std::size_t offset) {
        for (std::size_t i = (4096 - offset % 4096) % 4096; i < bytes.size(); i += 4096) {
            if (bytes[i] != static_cast<char>((offset + i) / 4096)) ++mismatches;
        }
    };
    check(seen.substr(head_end + 4), 0);
    checked_from = body;
    while (body < total) {
        std::string got = browser.read_some(10s);
        if (got.empty()) break;
        check(got, checked_from);
        body += got.size();
        checked_from = body;
    }
    EXPECT_EQ(body, total);
    EXPECT_EQ(mismatches, 0u);
    const long after = peak_rss_kib(agent_->pid());
    EXPECT_LT(after - before, 16 * 1024) << "peak RSS grew from " << before << " to " << after << " KiB";
}

// On a kept-alive browser connection the relay of a body-less request is completed by the
// client's thread: a browser that stalls gets every byte once it reads, a request sent
// behind the relay is answered after it, and one that ends mid-body is cut off and logged
// by nothing.
TEST_F(PassThrough, KeptAliveBrowserThatStallsGetsTheWholeBodyThenTheNextAnswer) {
    const std::string big = [] {
        std::string s(8 << 20, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 13 + i / 7919) % 26);
        return s;
    }();
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest& req) {
        if (req.request_line.find("/big") != std::string::npos) {
            c.send(answer("HTTP/1.1 200 OK", {"Content-Type: application/octet-stream"}, big));
        } else {
            c.send(answer("HTTP/1.1 200 OK", {}, req.request_line));
        }
    });
    start(up.url());
    TcpConn browser(8000);
    const std::string keep_alive = " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n";
    ASSERT_TRUE(browser.send("GET /big" + keep_alive + "GET /next" + keep_alive));
    std::this_thread::sleep_for(500ms);  // the browser takes nothing while the body arrives
    auto first = browser.read_response(20s);
    auto second = browser.read_response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->header("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(first->body == big) << "body of " << first->body.size() << " bytes differs";
    EXPECT_EQ(second->body, "GET /next HTTP/1.1");

    // A browser that leaves mid-body: its connection is cut, nothing is logged, and the agent
    // serves on.
    {
        TcpConn leaving(8000);
        ASSERT_TRUE(leaving.send("GET /big" + keep_alive));
        std::string seen = leaving.read_some(5s);
        EXPECT_FALSE(seen.empty());
    }
    auto after = http_exchange(get_request("/after"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET /after HTTP/1.1");
    EXPECT_TRUE(relay_log().empty());
}

// Between requests a kept-alive connection is watched by the client's thread, which relays a
// next request without a body itself and gives anything else back to the connection's
// thread: every kind of next request gets the answer it gets on a new connection.
TEST_F(PassThrough, AfterARelayEveryKindOfNextRequestIsServed) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        c.send(answer("HTTP/1.1 200 OK", {}, req.request_line + "|" + req.body));
    });
    start(up.url());
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n";
    struct Expected {
        int status;
        std::string body;
        bool head = false;
    };
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // sent 100 ms apart
        std::vector<Expected> answers;
        bool closes;  // the agent closes the connection after the answers
    } cases[] = {
        {"another relay", {"GET /again" + host + "\r\n"}, {{200, "GET /again HTTP/1.1|"}}, false},
        {"an API route", {"GET /ping" + host + "\r\n"}, {{200, "pong\n"}}, false},
        {"a request with a body", {"POST /post" + host + "Content-Length: 3\r\n\r\nabc"},
         {{200, "POST /post HTTP/1.1|abc"}}, false},
        {"a head that arrives in two pieces", {"GET /split" + host.substr(0, 12), host.substr(12) + "\r\n"},
         {{200, "GET /split HTTP/1.1|"}}, false},
        {"two requests in one piece", {"GET /p1" + host + "\r\nGET /p2" + host + "\r\n"},
         {{200, "GET /p1 HTTP/1.1|"}, {200, "GET /p2 HTTP/1.1|"}}, false},
        {"an unclean path", {"GET /a/../b" + host + "\r\n"}, {{301, "<a href=\"/b\">Moved Permanently</a>.\n\n"}}, false},
        {"HEAD", {"HEAD /h" + host + "\r\n"}, {{200, "", true}}, false},
        {"HTTP/1.0", {"GET /old HTTP/1.0\r\n\r\n"}, {{200, "GET /old HTTP/1.1|"}}, true},
        {"Connection: close", {"GET /last" + host + "Connection: close\r\n\r\n"}, {{200, "GET /last HTTP/1.1|"}}, true},
        {"a malformed request", {"GET /x HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nBad Field\r\n\r\n"},
         {{400, "400 Bad Request"}}, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TcpConn browser(8000);
        ASSERT_TRUE(browser.send("GET /warm" + host + "\r\n"));
        auto warm = browser.read_response();
        ASSERT_TRUE(warm);
        EXPECT_EQ(warm->body, "GET /warm HTTP/1.1|");
        std::this_thread::sleep_for(100ms);  // the relay is over: the connection waits idle
        for (std::size_t i = 0; i < tc.writes.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(browser.send(tc.writes[i]));
        }
        for (const auto& expected : tc.answers) {
            auto r = browser.read_response(10s, expected.head);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, expected.status);
            EXPECT_EQ(r->body, expected.body);
        }
        if (tc.closes) {
            EXPECT_TRUE(browser.wait_closed(5s));
        } else {
            // Still kept alive, and still relaying.
            ASSERT_TRUE(browser.send("GET /after" + host + "\r\n"));
            auto after = browser.read_response();
            ASSERT_TRUE(after);
            EXPECT_EQ(after->body, "GET /after HTTP/1.1|");
        }
    }
    EXPECT_TRUE(settled_relay_log().empty());
}

// The client's thread watches a bounded number of idle connections; the others read on their
// own threads, and every one keeps relaying.
TEST_F(PassThrough, MoreIdleConnectionsThanTheClientWatchesAreAllServed) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        c.send(answer("HTTP/1.1 200 OK", {}, req.request_line));
    });
    start(up.url());
    const std::string keep_alive = " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n";
    std::vector<TcpConn> browsers;
    for (int i = 0; i < 100; ++i) browsers.emplace_back(8000);
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < browsers.size(); ++i) {
            ASSERT_TRUE(browsers[i].send("GET /" + std::to_string(round) + "/" + std::to_string(i) + keep_alive));
        }
        for (std::size_t i = 0; i < browsers.size(); ++i) {
            auto r = browsers[i].read_response();
            ASSERT_TRUE(r) << "round " << round << ", connection " << i;
            EXPECT_EQ(r->body, "GET /" + std::to_string(round) + "/" + std::to_string(i) + " HTTP/1.1");
        }
    }
    EXPECT_TRUE(settled_relay_log().empty());
}

// A browser that leaves while its connection waits idle, or while a relay of it waits on the
// test server: the first ends quietly, the second's exchange is abandoned at once.
TEST_F(PassThrough, BrowserLeavingAKeptAliveConnectionIsSeen) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        if (req.request_line.find("/slow") != std::string::npos) {
            if (c.wait_peer_closed(20s)) c.close();
            return;
        }
        c.send(answer("HTTP/1.1 200 OK", {}, req.request_line));
    });
    start(up.url());
    const std::string keep_alive = " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n";
    {
        TcpConn idle(8000);
        ASSERT_TRUE(idle.send("GET /one" + keep_alive));
        ASSERT_TRUE(idle.read_response());
        std::this_thread::sleep_for(100ms);
    }  // leaves while idle
    {
        TcpConn waiting(8000);
        ASSERT_TRUE(waiting.send("GET /two" + keep_alive));
        ASSERT_TRUE(waiting.read_response());
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(waiting.send("GET /slow" + keep_alive));
        ASSERT_TRUE(up.wait_requests(3));
    }  // leaves while the test server holds the answer
    EXPECT_TRUE(up.wait_peer_closes(1, 5s));
    const auto log = settled_relay_log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "http: proxy error: context canceled");
    auto after = http_exchange(get_request("/after"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET /after HTTP/1.1");
}

class TestPage : public PassThrough {
protected:
    void SetUp() override {
        char dir[] = "/tmp/testtool-page-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
        std::ofstream(root_ + "/index.html")
            << "<!doctype html><html><head><link rel=\"stylesheet\" href=\"style.css\">"
               "<script src=\"app.js\"></script></head><body><h1>Network test</h1></body></html>\n";
        std::ofstream(root_ + "/style.css") << "h1 { color: #333; }\n";
        std::ofstream(root_ + "/app.js") << "fetch('/ping').then(r => r.text()).then(console.log);\n";
        std::filesystem::permissions(root_, std::filesystem::perms::all);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string root_;
};

TEST_F(TestPage, LoadsThroughTheAgentFromNginx) {
    testsupport::Nginx nginx(root_);
    ASSERT_TRUE(nginx.started()) << nginx.error_log();
    start(nginx.url());
    struct Case {
        const char* path;
        const char* content_type;
    } cases[] = {{"/index.html", "text/html"}, {"/style.css", "text/css"}, {"/app.js", "application/javascript"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        auto direct = http_exchange(get_request(tc.path), 10s, nginx.port());
        auto relayed = http_exchange(get_request(tc.path));
        ASSERT_TRUE(direct && relayed);
        EXPECT_EQ(relayed->status, 200);
        EXPECT_EQ(relayed->body, direct->body);
        EXPECT_EQ(relayed->header("Content-Type"), tc.content_type);
        EXPECT_EQ(relayed->header("ETag"), direct->header("ETag"));
        EXPECT_EQ(relayed->header("Server"), direct->header("Server"));
    }
    auto missing = http_exchange(get_request("/missing.html"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // nginx saw the agent's Host, no User-Agent, the forwarded address, HTTP/1.1, and the
    // relays (after the direct fetches' own connections) on one connection.
    std::vector<std::string> relayed_lines;
    for (const auto& line : nginx.access_lines(3 + 4)) {
        if (line.find("\"127.0.0.1\"") != std::string::npos) relayed_lines.push_back(line);
    }
    ASSERT_EQ(relayed_lines.size(), 4u);
    const std::string connection = relayed_lines[0].substr(0, relayed_lines[0].find(' '));
    for (const auto& line : relayed_lines) {
        SCOPED_TRACE(line);
        EXPECT_NE(line.find("\"127.0.0.1:8000\" \"-\" \"127.0.0.1\" HTTP/1.1"), std::string::npos);
        EXPECT_EQ(line.substr(0, line.find(' ')), connection);
    }
    EXPECT_TRUE(settled_relay_log().empty());
}

}  // namespace
