// Faults from both sides of the running agent: test servers that reset their connection,
// browsers that send heads byte by byte, pipeline requests or frame their bodies in two
// conflicting ways, and a test peer flooded with datagrams from other sources. After each
// fault the agent has answered correctly or closed that one connection, logged what the
// relay rules say and nothing more, and still answers /ping.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/integration/probe_fixture.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/raw_upstream.hpp"
#include "tests/support/relay_test.hpp"
#include "tests/support/udp_peer.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::answer;
using testsupport::chunk;
using testsupport::Datagram;
using testsupport::Gate;
using testsupport::get_request;
using testsupport::http_exchange;
using testsupport::RawUpstream;
using testsupport::ReceivedRequest;
using testsupport::TcpConn;
using testsupport::UdpPeer;
using testsupport::UdpReply;
using testsupport::UpstreamConn;

// Ends the connection with a reset instead of an orderly close: with a zero linger time,
// dissolving the association makes the kernel send RST at once.
void reset(UpstreamConn& c) {
    const linger hard{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(c.fd(), &unspecified, sizeof unspecified);
    c.close();
}

class Faults : public testsupport::RelayTest {
protected:
    void expect_serving() const {
        EXPECT_TRUE(agent_->running());
        auto ping = http_exchange(get_request("/ping"), 5s);
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->status, 200);
        EXPECT_EQ(ping->body, "pong\n");
    }
};

// An answer that ends, by a reset or an orderly close, anywhere before its head is complete
// is a failure before the status: 502 with an empty body and one proxy-error line.
TEST_F(Faults, AnswerCutBeforeItsHeadEndsGives502AndOneLine) {
    const std::vector<std::pair<const char*, std::string>> cut_points = {
        {"nothing of the answer", ""},
        {"inside the status line", "HTTP/1.1 20"},
        {"after the status line", "HTTP/1.1 200 OK\r\n"},
        {"inside a header field", "HTTP/1.1 200 OK\r\nContent-Type: text/pl"},
        {"inside a line end", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r"},
        {"after the last header field, before the empty line",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"},
        {"after an interim answer", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"},
    };
    for (const bool hard : {true, false}) {
        for (const auto& [name, sent] : cut_points) {
            SCOPED_TRACE(std::string(name) + (hard ? ", then a reset" : ", then a close"));
            RawUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
                c.send(sent);
                std::this_thread::sleep_for(50ms);
                if (hard) {
                    reset(c);
                } else {
                    c.close();
                }
            });
            start(up.url());
            auto r = http_exchange(get_request("/page"));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 502);
            EXPECT_EQ(r->body, "");
            const auto log = settled_relay_log(1);
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].rfind("http: proxy error: ", 0), 0u) << log[0];
            // Sent once: the relay does not try again.
            EXPECT_EQ(up.requests().size(), 1u);
            expect_serving();
            agent_.reset();
        }
    }
}

// A pooled connection that the test server resets before any byte of an answer: the usual
// retry on a fresh connection is for GET and HEAD only; any other request is never sent twice
// and fails the relay instead.
TEST_F(Faults, ResetPooledConnectionIsRetriedForGetAndHeadOnly) {
    struct Case {
        const char* name;
        std::string method;
        std::string body;  // sent after the head, a moment later
        bool retried;
    } cases[] = {
        {"GET", "GET", "", true},
        {"HEAD", "HEAD", "", true},
        {"DELETE without a body", "DELETE", "", false},
        {"POST with its body still to come", "POST", "hello", false},
        {"PUT with its body still to come", "PUT", "hello", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawUpstream up([&](UpstreamConn& c, const ReceivedRequest& req) {
            if (req.request_line.rfind("GET /warm ", 0) == 0) {
                c.send(answer("HTTP/1.1 200 OK", {}, "warm"));
                return;
            }
            if (req.connection == 0) {
                reset(c);  // the pooled connection dies with the request on it
                return;
            }
            const std::string body = c.read_held_body().value_or("");
            c.send(answer("HTTP/1.1 200 OK", {}, "fresh " + body));
        });
        up.hold_bodies(UpstreamConn::Hold::all);
        start(up.url());
        auto warm = http_exchange(get_request("/warm"));
        ASSERT_TRUE(warm);
        ASSERT_EQ(warm->body, "warm");

        TcpConn browser(8000);
        std::string head = tc.method + " /again HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: close\r\n";
        if (!tc.body.empty()) head += "Content-Length: " + std::to_string(tc.body.size()) + "\r\n";
        ASSERT_TRUE(browser.send(head + "\r\n"));
        if (!tc.body.empty()) {
            ASSERT_TRUE(up.wait_requests(2));
            std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(browser.send(tc.body));
        }
        auto r = browser.read_response(10s, tc.method == "HEAD");
        ASSERT_TRUE(r);
        const auto sent = up.requests();
        if (tc.retried) {
            EXPECT_EQ(r->status, 200);
            ASSERT_EQ(sent.size(), 3u);
            EXPECT_EQ(sent[2].connection, 1u);
            EXPECT_EQ(settled_relay_log(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(r->status, 502);
            EXPECT_EQ(r->body, "");
            EXPECT_EQ(sent.size(), 2u) << "sent again on connection " << sent.back().connection;
            const auto log = settled_relay_log(1);
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].rfind("http: proxy error: ", 0), 0u) << log[0];
        }
        expect_serving();
        agent_.reset();
    }
}

TEST_F(Faults, ResetWhileTheBodyStreamsCutsTheBrowserOff) {
    // Large enough to pass the server's output buffer without an explicit flush.
    const std::string piece(300000, 'x');
    struct Case {
        const char* name;
        std::string head;
        std::string body_before_reset;
        const char* complete_marker;  // what a complete response would have ended with
    } cases[] = {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", piece, nullptr},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk(piece), "0\r\n\r\n"},
        {"event stream",
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n",
         "data: one\n\n", "0\r\n\r\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Gate browser_has_part;
        RawUpstream up([&](UpstreamConn& c, const ReceivedRequest& req) {
            if (req.request_line.find("/after") != std::string::npos) {
                c.send(answer("HTTP/1.1 200 OK", {}, "after"));
                return;
            }
            c.send(tc.head + tc.body_before_reset);
            browser_has_part.wait();
            reset(c);
        });
        start(up.url());
        TcpConn browser(8000);
        ASSERT_TRUE(browser.send(get_request("/stream")));
        // The status and some of the body reach the browser before the reset.
        std::string seen;
        const std::string last_bytes = tc.body_before_reset.substr(tc.body_before_reset.size() - 4);
        for (int i = 0; i < 100 && seen.find(last_bytes) == std::string::npos; ++i) {
            seen += browser.read_some(100ms);
        }
        ASSERT_EQ(seen.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen.substr(0, 200);
        ASSERT_NE(seen.find(last_bytes), std::string::npos);
        browser_has_part.open();
        const auto rest = browser.read_until_close(5s);
        EXPECT_TRUE(rest.closed);
        seen += rest.bytes;
        const std::size_t head_end = seen.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        if (tc.complete_marker == nullptr) {
            EXPECT_NE(seen.find("Content-Length: 1000000\r\n"), std::string::npos);
            EXPECT_LT(seen.size() - head_end - 4, 1000000u);
        } else {
            EXPECT_NE(seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
            EXPECT_NE(seen.substr(seen.size() - 5), tc.complete_marker);
        }
        const auto log = settled_relay_log(1);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("read error during body copy"), std::string::npos) << log[0];
        // The broken upstream connection is not reused for the next relay.
        auto after = http_exchange(get_request("/after"));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->body, "after");
        expect_serving();
        EXPECT_EQ(settled_relay_log(1).size(), 1u);
        agent_.reset();
    }
}

// A cut after the status, while the head and the first bytes are still in the agent's output
// buffer: the browser gets them, and then the close without the rest.
TEST_F(Faults, CutWhileTheHeadIsStillBufferedDeliversWhatWasRelayed) {
    const std::string part(10000, 'p');
    struct Case {
        const char* name;
        std::string answer_before_close;
        std::string relayed_body;  // as it reaches the browser
    } cases[] = {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + part, part},
        {"chunked", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunk(part), "2710\r\n" + part + "\r\n"},
        {"head only", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
            c.send(tc.answer_before_close);
            std::this_thread::sleep_for(50ms);
            c.close();
        });
        start(up.url());
        TcpConn browser(8000);
        ASSERT_TRUE(browser.send(get_request("/cut")));
        const auto got = browser.read_until_close(5s);
        EXPECT_TRUE(got.closed);
        const std::size_t head_end = got.bytes.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got.bytes;
        EXPECT_EQ(got.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_TRUE(got.bytes.substr(head_end + 4) == tc.relayed_body) << got.bytes.size();
        const auto log = settled_relay_log(1);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("read error during body copy"), std::string::npos) << log[0];
        expect_serving();
        agent_.reset();
    }
}

// Every head the server accepts is relayed whole, also the ones beyond what the outbound
// library builds (about 1 MiB), with their bodies, whatever their framing.
TEST_F(Faults, HeadsUpToTheServersLimitAreRelayedWhole) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        c.send(answer("HTTP/1.1 200 OK", {}, req.request_line + "|" + req.body));
    });
    start(up.url());
    struct Case {
        std::size_t head_size;  // of the browser's request head, its empty line included
        std::string method;
        std::string framing;  // header line for the body, "" for none
        std::string body;     // as sent
        std::string relayed_body;
    } cases[] = {
        {1040000, "GET", "", "", ""},
        {1048525, "GET", "", "", ""},
        {1050000, "POST", "Content-Length: 5\r\n", "hello", "hello"},
        {1052672, "GET", "", "", ""},
        {1052672, "PUT", "Transfer-Encoding: chunked\r\n", chunk("abc") + chunk("de") + chunk(""), "abcde"},
    };
    std::size_t relayed = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::Message() << tc.method << " with a head of " << tc.head_size);
        const std::string start_lines = tc.method + " /big?q=1 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n" + tc.framing;
        const std::string pad_name = "X-Pad: ";
        const std::size_t pad = tc.head_size - start_lines.size() - pad_name.size() - 4;
        const std::string pad_value(pad, 'p');
        TcpConn browser(8000);
        ASSERT_TRUE(browser.send(start_lines + pad_name + pad_value + "\r\n\r\n" + tc.body));
        auto r = browser.read_response(20s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, tc.method + " /big?q=1 HTTP/1.1|" + tc.relayed_body);
        ASSERT_TRUE(up.wait_requests(++relayed));
        const ReceivedRequest got = up.requests()[relayed - 1];
        EXPECT_TRUE(got.header("X-Pad") == pad_value);
        EXPECT_EQ(got.header("Host"), "127.0.0.1:8000");
        EXPECT_EQ(got.header("X-Forwarded-For"), "127.0.0.1");
        EXPECT_EQ(got.count("User-Agent"), 0u);
    }
    EXPECT_EQ(settled_relay_log(0), std::vector<std::string>{});
    expect_serving();
}

// Sends the bytes one at a time, each in a segment of its own.
bool send_byte_by_byte(TcpConn& c, const std::string& bytes) {
    const int one = 1;
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char b : bytes) {
        if (!c.send(std::string(1, b))) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST_F(Faults, HeadsSentByteByByte) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        c.send(answer("HTTP/1.1 200 OK", {}, req.request_line + "|" + req.body));
    });
    start(up.url());
    // A head that never completes holds only its own connection.
    TcpConn stalled(8000);
    ASSERT_TRUE(stalled.send("GET /never HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nX-Half: "));

    TcpConn browser(8000);
    ASSERT_TRUE(send_byte_by_byte(browser, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n"));
    auto ping = browser.read_response();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, "pong\n");

    ASSERT_TRUE(send_byte_by_byte(browser,
                                  "POST /form?a=1 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n"
                                  "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"));
    auto relayed = browser.read_response();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->status, 200);
    EXPECT_EQ(relayed->body, "POST /form?a=1 HTTP/1.1|hello");
    ASSERT_EQ(up.requests().size(), 1u);
    EXPECT_EQ(up.requests()[0].header("Content-Length"), "5");
    EXPECT_EQ(up.requests()[0].header("Content-Type"), "text/plain");

    EXPECT_TRUE(stalled.read_some(50ms).empty());
    EXPECT_EQ(settled_relay_log(0), std::vector<std::string>{});
}

TEST_F(Faults, PipelinedRequestsAreAnsweredInOrder) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        // The first relay answers late, so that a later answer could overtake it.
        if (req.request_line.find("/slow") != std::string::npos) std::this_thread::sleep_for(200ms);
        if (req.request_line.find("/chunked") != std::string::npos) {
            c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(req.request_line) +
                   chunk(""));
            return;
        }
        c.send(answer("HTTP/1.1 200 OK", {}, req.request_line + "|" + req.body));
    });
    start(up.url());
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n";
    TcpConn browser(8000);
    ASSERT_TRUE(browser.send("GET /slow" + host + "\r\n" +                                  //
                             "GET /ping" + host + "\r\n" +                                  //
                             "POST /body" + host + "Content-Length: 7\r\n\r\nGET /x " +     //
                             "POST /chunked" + host + "Transfer-Encoding: chunked\r\n\r\n" +
                             chunk("abc") + chunk("") +                                     //
                             "GET /ping" + host + "\r\n" +                                  //
                             "GET /last" + host + "\r\n"));
    const std::vector<std::string> expected = {
        "GET /slow HTTP/1.1|",   "pong\n", "POST /body HTTP/1.1|GET /x ", "POST /chunked HTTP/1.1",
        "pong\n",                "GET /last HTTP/1.1|"};
    for (const auto& body : expected) {
        SCOPED_TRACE(body);
        auto r = browser.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, body);
    }
    ASSERT_EQ(up.requests().size(), 4u);
    EXPECT_EQ(up.requests()[2].body, "abc");

    // A request that asks to close ends the pipeline: what follows it is never served.
    TcpConn closing(8000);
    ASSERT_TRUE(closing.send("GET /ping" + host + "Connection: close\r\n\r\n" + "GET /after-close" +
                             host + "\r\n"));
    auto first = closing.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "pong\n");
    const auto after_close = closing.read_until_close(2s);
    EXPECT_TRUE(after_close.closed);
    EXPECT_EQ(after_close.bytes, "");
    EXPECT_EQ(up.requests().size(), 4u);
    EXPECT_EQ(settled_relay_log(0), std::vector<std::string>{});
}

TEST_F(Faults, ConflictingBodyFramingIsRefusedAndNeverRelayed) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        c.send(answer("HTTP/1.1 200 OK", {}, req.request_line));
    });
    start(up.url());
    // Each body hides a second request behind the length that one of the two framings gives.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n";
    const std::string chunked_body = "0\r\n\r\n" + smuggled;
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"Content-Length, then Transfer-Encoding",
         "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: " +
             std::to_string(chunked_body.size()) + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body},
        {"Transfer-Encoding, then Content-Length",
         "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
             std::to_string(chunked_body.size()) + "\r\n\r\n" + chunked_body},
        {"two different Content-Length fields",
         "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 4\r\nContent-Length: " +
             std::to_string(4 + smuggled.size()) + "\r\n\r\nbody" + smuggled},
        {"two different lengths in one field",
         "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 4, " +
             std::to_string(4 + smuggled.size()) + "\r\n\r\nbody" + smuggled},
        {"both framings on an API route",
         "POST /ping HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: " +
             std::to_string(chunked_body.size()) + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TcpConn browser(8000);
        ASSERT_TRUE(browser.send(tc.request));
        const auto reply = browser.read_until_close(5s);
        EXPECT_TRUE(reply.closed);
        const std::string& got = reply.bytes;
        EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << got;
        EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
        // One answer only: nothing behind the refused head was read as a request.
        EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
    }
    // No byte of any of them reached the test server: it never saw a connection.
    EXPECT_EQ(up.accepts(), 0);
    EXPECT_EQ(settled_relay_log(0), std::vector<std::string>{});
    expect_serving();
    auto relayed = http_exchange(get_request("/fine"));
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->body, "GET /fine HTTP/1.1");
}

// Behind a valid request on the same connection, a request whose body framing the agent must
// not trust, hiding a second request: the first is relayed, the second gets the fixed 400
// reply and the connection closes; the hidden request never reaches the test server.
TEST_F(Faults, UntrustedBodyFramingBehindAValidRequestIsNeverRelayed) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        c.send(answer("HTTP/1.1 200 OK", {}, req.request_line));
    });
    start(up.url());
    const std::string host = "Host: 127.0.0.1:8000\r\n";
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\n" + host + "\r\n";
    const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
    const std::vector<std::string> codings = {
        "Transfer-Encoding: identity\r\n",
        "Transfer-Encoding: chunk\r\n",
        "Transfer-Encoding: xchunked\r\n",
        "Transfer-Encoding: chunked, identity\r\n",
        "transfer-encoding: IDENTITY\r\n",
        "Transfer-Encoding:\t identity \t\r\n",
        "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
        "Transfer-Encoding: identity\r\n chunked\r\n",
        "Transfer-Encoding: \vchunked\r\n",
    };
    struct Case {
        std::string name;
        std::string first;  // the valid request before it
        std::string bad;
    };
    std::vector<Case> cases;
    const std::string first11 = "GET /first HTTP/1.1\r\n" + host + "\r\n";
    const std::string first10 = "GET /first HTTP/1.0\r\nConnection: keep-alive\r\n" + host + "\r\n";
    for (const auto& te : codings) {
        cases.push_back({te + "then length", first11, "POST /a HTTP/1.1\r\n" + host + te + length + "\r\n" + smuggled});
        cases.push_back({"length, then " + te, first11, "POST /a HTTP/1.1\r\n" + host + length + te + "\r\n" + smuggled});
        cases.push_back({te + "alone", first11, "POST /a HTTP/1.1\r\n" + host + te + "\r\n" + smuggled});
        cases.push_back({te + "on HTTP/1.0 keep-alive", first10,
                         "POST /a HTTP/1.0\r\nConnection: keep-alive\r\n" + host + te + length + "\r\n" + smuggled});
    }
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TcpConn browser(8000);
        ASSERT_TRUE(browser.send(tc.first + tc.bad));
        auto first = browser.read_response();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, 200);
        const auto rest = browser.read_until_close(5s);
        EXPECT_TRUE(rest.closed);
        EXPECT_EQ(rest.bytes, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n400 Bad Request");
    }
    // Host values that are no host: refused the same way, on an API route and relayed paths.
    for (const std::string value : {"bad host", "a/b", "x@y<z>"}) {
        for (const std::string path : {"/ping", "/page"}) {
            SCOPED_TRACE(value + " " + path);
            TcpConn browser(8000);
            ASSERT_TRUE(browser.send("GET " + path + " HTTP/1.1\r\nHost: " + value + "\r\n\r\n"));
            const auto reply = browser.read_until_close(5s);
            EXPECT_TRUE(reply.closed);
            EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply.bytes;
        }
    }
    const auto relayed = up.requests();
    ASSERT_EQ(relayed.size(), cases.size());
    for (const auto& r : relayed) EXPECT_EQ(r.request_line, "GET /first HTTP/1.1");
    EXPECT_EQ(settled_relay_log(0), std::vector<std::string>{});
    expect_serving();
}

// Datagrams from other sources: many from other ports of the peer's address, and some from
// another address on the very port the probe talks to, each sent before the true reply.
std::vector<UdpReply> flood_then(std::string fake, std::uint16_t peer_port, UdpReply truth) {
    std::vector<UdpReply> replies;
    for (int i = 0; i < 40; ++i) replies.push_back(UdpReply(fake).from_port(0));
    for (int i = 0; i < 10; ++i) {
        replies.push_back(UdpReply(fake).from_ip("127.0.0.2").from_port(peer_port));
    }
    truth.delay = 30ms;
    replies.push_back(std::move(truth));
    return replies;
}

class ProbeFlood : public probetest::ProbeTest {
protected:
    void expect_pong() const {
        EXPECT_TRUE(agent_->running());
        const auto ping = http_exchange(get_request("/ping"));
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->body, "pong\n");
    }
};

TEST_F(ProbeFlood, AlgProbeReadsOnlyThePeersReply) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", {5060}, [](const Datagram& d) {
        return flood_then(testsupport::base64_encode("SIP/2.0 200 flood"), 5060,
                          UdpReply(testsupport::base64_encode(d.bytes)));
    });
    const auto a = call(probetest::browser_get("/algTest"), {"Payload", "Received", "ReceivedRaw"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, 200);
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(a->doc["Payload"].text, got[0].bytes);
    EXPECT_EQ(a->doc["Received"].text, got[0].bytes);
    EXPECT_EQ(a->doc["ReceivedRaw"].text, testsupport::base64_encode(got[0].bytes));
    EXPECT_EQ(probe_log(1), std::vector<std::string>{"starting test. localAddr: 127.0.0.1:" +
                                                    std::to_string(got[0].from_port)});
    expect_pong();
}

TEST_F(ProbeFlood, PortProbeMatchesOnlyThePeersEchoes) {
    start("127.0.0.1");
    UdpPeer peer("127.0.0.1", testsupport::probe_ports(), [](const Datagram& d) {
        // A fake that differs from the payload fails the port if it is ever read.
        return flood_then("test payload, port 0", d.port, UdpReply(d.bytes));
    });
    const auto a = call(probetest::browser_get("/portTest"), {"PortTests", "StatusText", "Success"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->response.status, 200);
    EXPECT_TRUE(a->doc["Success"].boolean) << a->doc["StatusText"].text;
    EXPECT_EQ(a->doc["StatusText"].text, "");
    ASSERT_EQ(a->doc["PortTests"].items.size(), 51u);
    for (std::size_t i = 0; i < 51; ++i) {
        EXPECT_EQ(a->doc["PortTests"][i]["Received"].text, a->doc["PortTests"][i]["Send"].text);
    }
    EXPECT_EQ(probe_log(0), std::vector<std::string>{});
    expect_pong();
}

}  // namespace
