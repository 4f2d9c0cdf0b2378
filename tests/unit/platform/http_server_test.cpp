// The HTTP server in process, on an ephemeral loopback port: framing, persistence, limits,
// error replies, body reading, flushing, takeover and failures of handlers.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "tests/support/http_client.hpp"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::TcpConn;
using namespace std::chrono_literals;

// A server on 127.0.0.1:0 running the given handler for the life of the test process.
std::uint16_t start_server(platform::http::Handler handler) {
    // Port 0 lets the system pick a free port, and listener.port then holds the real number, so
    // each test gets its own server without agreeing on ports.
    auto listened = platform::http::listen_tcp("127.0.0.1:0");
    if (!listened) ADD_FAILURE() << listened.error();
    platform::http::Listener listener = *listened;
    // The thread is detached and runs on after the test body returns. The lambda copies the
    // listener and the handler, but what a handler itself captured by reference must live until
    // the last request the test sends has been served.
    std::thread([listener, handler] { platform::http::serve(listener, handler); }).detach();
    return static_cast<std::uint16_t>(listener.port);
}

// Reads in pieces of at most 1000 bytes until read_body gives zero or less. The end of the body
// and a failed read look the same to the caller, which gets whatever arrived before.
std::string body_of_request(Request& r) {
    std::string body;
    char buf[1000];
    for (;;) {
        auto n = r.read_body(buf, sizeof buf);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
    }
    return body;
}

TEST(HttpServer, SmallBodyGetsLengthSniffedTypeAndDate) {
    // The handler sets neither status, length nor type, so all the headers checked below come from
    // the server itself.
    auto port = start_server([](ResponseWriter& w, Request&) { w.write("pong\n"); });
    TcpConn c(port);
    ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->header("Content-Length"), "5");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->count("Date"), 1u);
    // Persistence is the default in HTTP/1.1, so a connection that stays open needs no Connection
    // header.
    EXPECT_FALSE(r->header("Connection"));
    EXPECT_EQ(r->body, "pong\n");
    // The connection persists: a second request on it is answered too.
    ASSERT_TRUE(c.send("GET /y HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto again = c.read_response();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "pong\n");
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    // Echoing the path shows which request each response belongs to, and so the order of the
    // answers.
    auto port = start_server([](ResponseWriter& w, Request& r) { w.write(r.path); });
    TcpConn c(port);
    // Both requests go out in one send, so the server may already hold the second while it reads
    // the first and must not lose those bytes.
    ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto first = c.read_response();
    auto second = c.read_response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "/one");
    EXPECT_EQ(second->body, "/two");
}

// The four cases cross the protocol version with the Connection header. HTTP/1.1 persists unless
// told to close, HTTP/1.0 closes unless asked for keep-alive, and the server names its choice only
// where it departs from the version's default.
TEST(HttpServer, ConnectionHandlingByVersion) {
    auto port = start_server([](ResponseWriter& w, Request&) { w.write("ok"); });
    struct Case {
        const char* request;
        const char* connection_header;  // expected value, "" for none
        bool closes;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close", true},
        {"GET / HTTP/1.0\r\n\r\n", "", true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        TcpConn c(port);
        ASSERT_TRUE(c.send(tc.request));
        auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
        // An absent header becomes "", which is how the table writes "none".
        EXPECT_EQ(r->header("Connection").value_or(""), tc.connection_header);
        // The time limit is what ends the check for connections that stay open: no close comes
        // there, so false is the expected answer once 300ms have passed.
        EXPECT_EQ(c.wait_closed(300ms), tc.closes);
    }
}

TEST(HttpServer, FlushGivesChunkedBodyWithTrailers) {
    // Flushing before the handler has returned sends the head while the total length is still
    // unknown, which forces chunked framing.
    auto port = start_server([](ResponseWriter& w, Request&) {
        w.header().set("Content-Type", "text/event-stream");
        w.write_header(200);
        // Nothing but the status and headers exists at this point, so this flush must send the
        // head alone.
        w.flush();
        w.write("data: 1\n\n");
        w.flush();
        // Trailers can be added after the body has been flushed, since chunked framing carries
        // them behind the last chunk.
        w.trailers().add("X-Checksum", "abc");
    });
    TcpConn c(port);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->chunked);
    // A message must not carry both framings, so a chunked response has no Content-Length.
    EXPECT_FALSE(r->header("Content-Length"));
    EXPECT_EQ(r->body, "data: 1\n\n");
    ASSERT_EQ(r->trailers.size(), 1u);
    EXPECT_EQ(r->trailers[0].first, "X-Checksum");
    EXPECT_EQ(r->trailers[0].second, "abc");
}

TEST(HttpServer, LargeBodyWithoutLengthIsChunkedFor11AndCloseDelimitedFor10) {
    // With 100000 bytes the server does not wait to count the body as it does for a short one, so
    // the head leaves without a length. The string is captured by reference and outlives both
    // requests.
    const std::string big(100000, 'x');
    auto port = start_server([&big](ResponseWriter& w, Request&) { w.write(big); });
    TcpConn c11(port);
    ASSERT_TRUE(c11.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r11 = c11.read_response();
    ASSERT_TRUE(r11);
    EXPECT_TRUE(r11->chunked);
    EXPECT_EQ(r11->body, big);

    TcpConn c10(port);
    // The client asks for keep-alive, but HTTP/1.0 has no chunked coding. With no length either,
    // only closing the connection can mark the end of the body, so the request to persist is
    // overruled.
    ASSERT_TRUE(c10.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r10 = c10.read_response();
    ASSERT_TRUE(r10);
    EXPECT_FALSE(r10->chunked);
    EXPECT_EQ(r10->body, big);
    EXPECT_TRUE(c10.wait_closed(1s));
}

TEST(HttpServer, HeadAnswersCarryNoBody) {
    auto port = start_server([](ResponseWriter& w, Request&) { w.write("hello"); });
    TcpConn c(port);
    // The GET is pipelined behind the HEAD so that stray body bytes would show: a "hello" sent for
    // the HEAD would stand in front of the second status line.
    ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The true argument marks the response as one to a HEAD, so that the reader does not wait for
    // the 5 bytes that Content-Length announces.
    auto head = c.read_response(5s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Length"), "5");
    EXPECT_EQ(head->body, "");
    auto get = c.read_response();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, "hello");
}

TEST(HttpServer, DeclaredLengthNotMetClosesTheConnection) {
    // The handler promises 10 bytes and writes 3. Were the connection kept, the client would take
    // the first 7 bytes of the next response for the rest of this body, so the server has to
    // close.
    auto port = start_server([](ResponseWriter& w, Request&) {
        w.header().set("Content-Length", "10");
        w.write("abc");
    });
    TcpConn c(port);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The raw bytes are read up to the close because the response never becomes complete.
    const auto all = c.read_until_close(2s);
    EXPECT_TRUE(all.closed);
    EXPECT_NE(all.bytes.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(all.bytes.substr(all.bytes.size() - 3), "abc");
}

TEST(HttpServer, RequestBodiesByLengthAndChunked) {
    auto port = start_server([](ResponseWriter& w, Request& r) {
        // The declared length is printed in front of the body actually read, so a reply shows both
        // how the request was framed and what came through.
        w.write(std::to_string(r.content_length) + ":" + body_of_request(r));
    });
    TcpConn c(port);
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
    auto r1 = c.read_response();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->body, "5:hello");
    // The chunks of 3 and 2 bytes join to "abcde", and the zero chunk with its empty line ends the
    // body. No length is known in advance, which content_length reports as -1.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    auto r2 = c.read_response();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, "-1:abcde");
}

TEST(HttpServer, UnreadBodyIsSkippedAndTheConnectionKept) {
    // The handler never touches the body. The server has to discard the 4 bytes "body" itself, or
    // the next request line would begin with "bodyGET".
    auto port = start_server([](ResponseWriter& w, Request& r) { w.write(r.path); });
    TcpConn c(port);
    ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody"
                       "GET /b HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r1 = c.read_response();
    auto r2 = c.read_response();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r2->body, "/b");
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    auto port = start_server([](ResponseWriter& w, Request& r) { w.write(body_of_request(r)); });
    TcpConn c(port);
    // Only the head is sent. The body is held back until the interim reply arrives, as a client
    // that sends this Expect header may do.
    ASSERT_TRUE(c.send("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    // The interim reply has no headers, so the blank line follows its status line directly. The
    // final response comes separately, after the body.
    EXPECT_EQ(c.read_some(2s), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("xyz"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "xyz");
}

TEST(HttpServer, FixedErrorReplies) {
    auto port = start_server([](ResponseWriter& w, Request&) { w.write("ok"); });
    // Builds the whole reply byte for byte. It has neither Date nor Content-Length, so the close
    // ends the body, and the body repeats the status text including any detail after the colon.
    auto reply = [](const std::string& status) {
        return "HTTP/1.1 " + status +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
    };
    // A missing Host is refused for HTTP/1.1, while a repeated or malformed one is refused for
    // HTTP/1.0 as well, even if both values are equal. The rest covers a bad host in an absolute
    // target, unsupported versions, a broken request line and a length that is no number.
    struct Case {
        std::string request;
        std::string expected;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", reply("400 Bad Request: missing required Host header")},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", reply("400 Bad Request")},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", reply("400 Bad Request")},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", reply("400 Bad Request")},
        {"GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", reply("400 Bad Request")},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", reply("400 Bad Request")},
        {"GET / HTTP/1.1\r\nHost: x@y<z>\r\n\r\n", reply("400 Bad Request")},
        {"GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", reply("400 Bad Request")},
        {"GET http://x<y>/ HTTP/1.1\r\nHost: a\r\n\r\n", reply("400 Bad Request")},
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", reply("505 HTTP Version Not Supported: unsupported protocol version")},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", reply("400 Bad Request")},
        {"GARBAGE\r\n\r\n", reply("400 Bad Request")},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", reply("400 Bad Request")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        TcpConn c(port);
        ASSERT_TRUE(c.send(tc.request));
        const auto got = c.read_until_close(3s);
        EXPECT_TRUE(got.closed);
        // Comparing everything up to the close also proves that nothing follows the error reply.
        EXPECT_EQ(got.bytes, tc.expected);
    }
}

// Requests that each hide a second one behind a framing the server must not trust. The
// handler records what it serves; nothing after a refused head is ever served.
TEST(HttpServer, TransferCodingsOtherThanChunkedAreRefused) {
    // Handlers run on the server's threads, so the list they share with the test is guarded.
    std::mutex m;
    std::vector<std::string> served;
    auto port = start_server([&](ResponseWriter& w, Request& r) {
        // Reading the body makes either mistake visible. A hidden request taken for a body would
        // be recorded as "/a|GET /smuggled ...", one taken for the next request as "/smuggled|".
        const std::string body = body_of_request(r);
        std::lock_guard<std::mutex> hold(m);
        served.push_back(r.path + "|" + body);
        w.write("ok");
    });
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
    // The hidden request is 35 bytes long: 22 for the request line, 7 for the Host field and 6 for
    // the three line ends.
    const std::string hidden_length = std::to_string(smuggled.size());
    // The list holds unknown codings, near misses of "chunked", lists and repeated fields,
    // parameters, quotes, empty values, folded lines, control bytes and whitespace before the
    // colon. Each must be refused as a whole, even where "chunked" is one of its parts.
    const std::vector<std::string> codings = {
        "Transfer-Encoding: identity",
        "Transfer-Encoding: chunk",
        "Transfer-Encoding: xchunked",
        "Transfer-Encoding: chunked, identity",
        "Transfer-Encoding: chunked,identity",
        "Transfer-Encoding: gzip, chunked",
        "Transfer-Encoding: chunked, chunked",
        "Transfer-Encoding: chunked;ext=1",
        "Transfer-Encoding: \"chunked\"",
        "Transfer-Encoding: ",
        "Transfer-Encoding: ,",
        "TRANSFER-ENCODING: IDENTITY",
        "Transfer-Encoding:\tidentity\t",
        "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity",
        "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
        "Transfer-Encoding: identity\r\n chunked",
        "Transfer-Encoding: chunked\r\n\tidentity",
        "Transfer-Encoding: \x0b" "chunked",
        "Transfer-Encoding: chunked\x0b",
        "Transfer-Encoding : chunked",
        "Transfer-Encoding\t: chunked",
    };
    struct Case {
        std::string name;
        std::string request;
    };
    std::vector<Case> cases;
    // Each of the 22 spellings is tried in four framings, and one more case follows the loop,
    // which makes 89 connections.
    for (const auto& te : codings) {
        // The length, before or after the coding, covers exactly the hidden request.
        cases.push_back({te + " (length after)", "POST /a HTTP/1.1\r\nHost: a\r\n" + te +
                                                     "\r\nContent-Length: " + hidden_length +
                                                     "\r\n\r\n" + smuggled});
        cases.push_back({te + " (length before)", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                                                      hidden_length + "\r\n" + te + "\r\n\r\n" +
                                                      smuggled});
        // No length: the coding alone would give an empty body and the rest a next request.
        cases.push_back({te + " (no length)", "POST /a HTTP/1.1\r\nHost: a\r\n" + te + "\r\n\r\n" + smuggled});
        // HTTP/1.0 needs no Host, and keep-alive gives the server a reason to go on to the next
        // request, so a close here comes from the refusal and not from the version.
        cases.push_back({te + " (HTTP/1.0 keep-alive)", "POST /a HTTP/1.0\r\nConnection: keep-alive\r\n" + te +
                                                             "\r\nContent-Length: " + hidden_length +
                                                             "\r\n\r\n" + smuggled});
    }
    // A chunked body is not a coding an HTTP/1.0 message may use.
    cases.push_back({"chunked on HTTP/1.0", "POST /a HTTP/1.0\r\nConnection: keep-alive\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled});
    const std::string fixed = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n400 Bad Request";
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TcpConn c(port);
        ASSERT_TRUE(c.send(tc.request));
        const auto got = c.read_until_close(3s);
        EXPECT_TRUE(got.closed);
        // One fixed reply and nothing else: had the hidden request been answered, its response
        // would add bytes.
        EXPECT_EQ(got.bytes, fixed);
    }
    // The lock orders this read after any handler's push_back.
    std::lock_guard<std::mutex> hold(m);
    EXPECT_EQ(served, std::vector<std::string>{});
}

TEST(HttpServer, ChunkedInEveryAllowedSpellingFramesTheBody) {
    // The path and the body together show where the server saw each request begin and end.
    auto port = start_server([](ResponseWriter& w, Request& r) { w.write(r.path + "|" + body_of_request(r)); });
    // Accepted are any letter case, blanks or tabs around the value, empty list elements and a
    // folded line, as long as what remains is the single coding "chunked".
    const std::vector<std::string> codings = {
        "Transfer-Encoding: chunked",       "Transfer-Encoding: CHUNKED",
        "transfer-encoding: Chunked",       "Transfer-Encoding:chunked",
        "Transfer-Encoding: \tchunked \t",  "Transfer-Encoding: , chunked ,",
        "Transfer-Encoding:\r\n chunked",
    };
    for (const auto& te : codings) {
        SCOPED_TRACE(te);
        TcpConn c(port);
        // The second request follows the last chunk without a gap. It is answered as "/next|" only
        // if the chunked body was consumed to its exact end.
        ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: a\r\n" + te + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                           "GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
        auto first = c.read_response();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "/a|abc");
        auto next = c.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "/next|");
    }
}

// Host values are checked by valid_host_value (request_checks_test.cpp); here: the server
// refuses what fails it and hands on what passes, as received.
TEST(HttpServer, HostValuesThatAreNoHostAreRefused) {
    std::mutex m;
    std::string host;
    auto port = start_server([&](ResponseWriter& w, Request& r) {
        std::lock_guard<std::mutex> hold(m);
        host = r.host;
        w.write("ok");
    });
    // An empty value is accepted: the field has to be present, but it may name no host. The others
    // cover a port, an IPv6 literal in brackets and punctuation allowed in names.
    for (const std::string value : {"", "127.0.0.1:8000", "[::1]:8000", "a-b_c~d.e:1"}) {
        SCOPED_TRACE(value);
        TcpConn c(port);
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: " + value + "\r\n\r\n"));
        auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // The handler stores the host before it writes its reply, so once the response is here the
        // value belongs to this request and not to the previous round.
        std::lock_guard<std::mutex> hold(m);
        EXPECT_EQ(host, value);
    }
    // In order: a space, a slash, characters outside the host syntax, a bracket that is never
    // closed, and a port that is no number.
    for (const std::string value : {"bad host", "a/b", "x@y<z>", "[::1", "a:b"}) {
        SCOPED_TRACE(value);
        TcpConn c(port);
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: " + value + "\r\n\r\n"));
        const auto got = c.read_until_close(3s);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Connection: close\r\n\r\n400 Bad Request");
    }
}

TEST(HttpServer, RequestHeadLimit) {
    auto port = start_server([](ResponseWriter& w, Request&) { w.write("ok"); });
    // Pads a header so that the whole head, final blank line included, has exactly the wanted
    // size. The fixed parts take 32 and 4 bytes, so a total of 1024 gets 988 bytes of padding. A
    // total below 36 would wrap the unsigned subtraction.
    auto head_of_size = [](size_t total) {
        std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
        std::string end = "\r\n\r\n";
        return start + std::string(total - start.size() - end.size(), 'p') + end;
    };
    {
        TcpConn c(port);
        // The limit is inclusive: a head of exactly max_request_head bytes is still served.
        ASSERT_TRUE(c.send(head_of_size(platform::http::max_request_head)));
        auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    {
        TcpConn c(port);
        // One byte more is refused. The result of send is not checked, because the server may
        // reply and close before it has taken everything.
        c.send(head_of_size(platform::http::max_request_head + 1));
        std::string expected =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
        const auto got = c.read_until_close(3s);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes, expected);
    }
}

// A line ended by a bare LF makes a head bad however long it is: the fixed 400 at once at
// every size up to the limit, wherever the line is. A head longer than one read, or one
// that arrives in pieces, reaches the line only after the parser has begun to wait for the
// head's CR LF CR LF, which such a head may never send.
TEST(HttpServer, BareLineFeedGetsTheSameAnswerAtAnySize) {
    auto port = start_server([](ResponseWriter& w, Request&) { w.write("ok"); });
    struct Shape {
        const char* name;
        std::string before_pad;
        std::string after_pad;
    };
    // The shapes move the bare LF in front of or behind the padding, and into the blank line
    // itself. Only the first two still end in a regular CR LF CR LF.
    const Shape shapes[] = {
        {"the line before the padding", "X-A: 1\nX-Pad: ", "\r\n\r\n"},
        {"the line after the padding", "X-Pad: ", "\r\nX-A: 1\n\r\n"},
        {"the line after the padding, then a bare blank line", "X-Pad: ", "\r\nX-A: 1\n\n"},
        {"a bare blank line after the padding", "X-Pad: ", "\r\nX-A: 1\r\n\n"},
    };
    const std::string start = "GET / HTTP/1.1\r\nHost: a\r\n";
    const std::size_t sizes[] = {1024, 64 * 1024, 200 * 1024, platform::http::max_request_head};
    const std::string fixed = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n400 Bad Request";
    for (const auto& shape : shapes) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(size) + " bytes");
            // The padding fills what the fixed parts leave. For the first shape these are 25, 14
            // and 4 bytes, so a head of 1024 bytes gets 981 of padding.
            const std::size_t frame = start.size() + shape.before_pad.size() + shape.after_pad.size();
            const std::string head = start + shape.before_pad + std::string(size - frame, 'p') + shape.after_pad;
            ASSERT_EQ(head.size(), size);
            TcpConn c(port);
            c.send(head);  // the server may answer and stop reading before the end
            const auto got = c.read_until_close(5s);
            EXPECT_TRUE(got.closed);
            EXPECT_EQ(got.bytes, fixed);
        }
        // A small head in two pieces, the first cut inside a field after the last whole line.
        SCOPED_TRACE(std::string(shape.name) + ", small, in two pieces");
        const std::string head = start + shape.before_pad + std::string(20, 'p') + shape.after_pad;
        // Three bytes past the last whole line, the first piece ends in "X-A" or "X-P". It
        // contains no bare LF yet, so the server has nothing to refuse until the second piece
        // comes.
        const std::size_t cut = start.size() + 3;
        TcpConn c(port);
        ASSERT_TRUE(c.send(head.substr(0, cut)));
        // The pause lets the server read the first piece alone. Without it both could arrive in
        // one read and the waiting state would not be tested.
        std::this_thread::sleep_for(100ms);
        c.send(head.substr(cut));
        const auto got = c.read_until_close(5s);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes, fixed);
    }
}

TEST(HttpServer, RequestFieldsReachTheHandler) {
    std::string seen;
    std::mutex m;
    auto port = start_server([&](ResponseWriter& w, Request& r) {
        std::lock_guard<std::mutex> hold(m);
        // Joining the fields with bars lets one comparison check them all. Looking up "x-a" for a
        // field sent as "X-A" also tests that header names ignore case.
        seen = r.method + "|" + r.path + "|" + r.raw_path + "|" + r.raw_query + "|" + r.host + "|" +
               r.headers.get("x-a") + "|" + std::to_string(r.headers.has("Host"));
        w.write("ok");
    });
    TcpConn c(port);
    ASSERT_TRUE(c.send("OPTIONS /a%2Fb?q=1&r HTTP/1.1\r\nHost: h:1\r\nX-A: v\r\n\r\n"));
    ASSERT_TRUE(c.read_response());
    std::lock_guard<std::mutex> hold(m);
    // %2F is decoded in path but kept in raw_path, and the query is passed on undecoded. The last
    // 0 says that Host is no longer among the headers and is found only in r.host.
    EXPECT_EQ(seen, "OPTIONS|/a/b|/a%2Fb|q=1&r|h:1|v|0");
}

TEST(HttpServer, ThrowingHandlerClosesOnlyItsConnection) {
    // The exception leaves the handler before anything is written, so the client must see a close
    // with no bytes at all, not an error page.
    auto port = start_server([](ResponseWriter& w, Request& r) {
        if (r.path == "/boom") throw std::runtime_error("boom");
        w.write("fine");
    });
    TcpConn bad(port);
    ASSERT_TRUE(bad.send("GET /boom HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto cut = bad.read_until_close(2s);
    EXPECT_TRUE(cut.closed);
    EXPECT_EQ(cut.bytes, "");
    // A new connection shows that the accept loop and the process survived the exception.
    TcpConn good(port);
    ASSERT_TRUE(good.send("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = good.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fine");
}

TEST(HttpServer, TakeOverHandsTheSocketAndReadAheadBytes) {
    auto port = start_server([](ResponseWriter& w, Request&) {
        // From here on the handler speaks on the raw socket. Bytes the server had read past the
        // request head are no longer in the socket, so they are handed over in t.buffered.
        auto t = w.take_over();
        // A failed ASSERT returns from the lambda, not from the test, which works because the
        // lambda returns nothing.
        ASSERT_TRUE(t.conn);
        t.conn->write("taken:" + t.buffered + "|");
        char buf[16];
        auto n = t.conn->read(buf, sizeof buf);
        // A failed read gives a negative count. Raising it to 0 keeps the cast to size_t from
        // turning it into a huge length.
        t.conn->write(std::string(buf, static_cast<size_t>(std::max<std::ptrdiff_t>(n, 0))));
    });
    TcpConn c(port);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\nearly"));
    std::string got;
    // One read may bring only part of the text, so pieces are gathered until the closing bar, at
    // most 20 times.
    for (int i = 0; i < 20 && got.find('|') == std::string::npos; ++i) got += c.read_some(1s);
    EXPECT_EQ(got, "taken:early|");
    ASSERT_TRUE(c.send("late"));
    const auto rest = c.read_until_close(2s);
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.bytes, "late");
}

TEST(HttpServer, AbortCutsTheResponse) {
    auto port = start_server([](ResponseWriter& w, Request&) {
        // The declared 100 bytes are never reached, so the client can tell from the length that
        // the response was cut. The flush puts "partial" on the wire before the abort.
        w.header().set("Content-Length", "100");
        w.write_header(200);
        w.write("partial");
        w.flush();
        w.abort();
    });
    TcpConn c(port);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto all = c.read_until_close(2s);
    EXPECT_TRUE(all.closed);
    EXPECT_NE(all.bytes.find("Content-Length: 100\r\n"), std::string::npos);
    EXPECT_EQ(all.bytes.substr(all.bytes.size() - 7), "partial");
}

// An abort after the status sends what the handler wrote, still held in the server's buffers,
// and then closes without completing the response; before the status it sends nothing.
TEST(HttpServer, AbortSendsWhatWasWrittenThenCloses) {
    const std::string big(10000, 'b');
    struct Case {
        const char* name;
        std::function<void(ResponseWriter&)> handler;
        std::string body;  // what arrives after the head; nullopt-like "-" for no head at all
        // False when the handler wrote nothing, in which case not even a status line may arrive.
        bool head = true;
    } cases[] = {
        {"status only", [](ResponseWriter& w) { w.write_header(200); }, ""},
        {"a few bytes", [](ResponseWriter& w) { w.write_header(200); w.write("partial"); }, "partial"},
        {"more than the header buffer", [&big](ResponseWriter& w) { w.write(big); }, big},
        {"nothing written", [](ResponseWriter&) {}, "", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto port = start_server([&tc](ResponseWriter& w, Request&) {
            // Set for all cases and larger than the longest body of 10000 bytes, so no case counts
            // as complete. The last case shows that setting a header alone sends nothing.
            w.header().set("Content-Length", "100000");
            tc.handler(w);
            w.abort();
        });
        TcpConn c(port);
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        const auto got = c.read_until_close(2s);
        EXPECT_TRUE(got.closed);
        if (!tc.head) {
            EXPECT_EQ(got.bytes, "");
            continue;
        }
        const std::size_t head_end = got.bytes.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got.bytes;
        // With a start position of 0, rfind matches only at the beginning, so this is a prefix
        // test.
        EXPECT_EQ(got.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_NE(got.bytes.find("\r\nContent-Length: 100000\r\n"), std::string::npos);
        // Comparing inside EXPECT_TRUE keeps a failure from printing up to 10000 bytes. The 4
        // skips the blank line that ends the head.
        EXPECT_TRUE(got.bytes.substr(head_end + 4) == tc.body);
    }
}

TEST(HttpServer, ClientDepartureIsSeen) {
    // Stays at -1 until the handler's wait has ended, which keeps "not finished yet" apart from
    // "no departure seen", stored as 0.
    std::atomic<int> gone{-1};
    auto port = start_server([&](ResponseWriter& w, Request& r) {
        gone = r.wait_client_gone(3000) ? 1 : 0;
        w.write("late");
    });
    {
        TcpConn c(port);
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        // Gives the request time to reach the handler before the connection closes at the end of
        // this scope, so the departure falls into the wait.
        std::this_thread::sleep_for(50ms);
    }
    // Polls for up to about 3 seconds and stops as soon as the handler has stored its result.
    for (int i = 0; i < 300 && gone == -1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gone, 1);
}

// A deferred response is written by another thread that never waits: what the slow client
// does not take waits in the writer until drained. The handler returns at once, and a
// pipelined request behind it is answered only after done().
TEST(HttpServer, DeferredResponseIsWrittenWithoutWaiting) {
    const std::string big = [] {
        std::string s(4 << 20, '\0');
        // The pattern repeats every 23 bytes, which does not divide the block size of 32768: the
        // second block starts with 'q', not 'a'. A lost or swapped block therefore changes the
        // text.
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 23);
        return s;
    }();
    std::atomic<std::size_t> most_pending{0};
    std::atomic<bool> handler_returned_first{false};
    auto port = start_server([&](ResponseWriter& w, Request& r) {
        if (r.path != "/deferred") {
            w.write(r.path);
            return;
        }
        // After deferring, the writer stays in use beyond the handler's return, and the response
        // is finished only by done(). The thread below relies on this, as it holds w by reference.
        auto deferred = w.defer();
        ASSERT_NE(deferred, nullptr);
        // Shared ownership is needed because the thread reads the flag after the handler's own
        // variables are gone.
        auto returned = std::make_shared<std::atomic<bool>>(false);
        std::thread([&w, &big, &most_pending, &handler_returned_first, deferred, returned] {
            w.set_nonblocking(true);
            // Waits until the writer holds nothing unsent. It returns false once drain() fails,
            // which ends the writing early.
            auto wait_room = [&] {
                while (w.pending() > 0) {
                    // Only this thread updates the maximum, so reading and storing it in two steps
                    // loses nothing.
                    most_pending = std::max<std::size_t>(most_pending, w.pending());
                    // Sleeps until the socket takes bytes again instead of spinning, for at most a
                    // second before looking once more.
                    pollfd p{w.socket(), POLLOUT, 0};
                    ::poll(&p, 1, 1000);
                    if (!w.drain()) return false;
                }
                return true;
            };
            // 4 MiB in steps of 32768 bytes make 128 writes, each made only after the one before
            // has drained.
            for (std::size_t at = 0; at < big.size(); at += 32768) {
                if (!wait_room()) break;
                w.write(std::string_view(big).substr(at, 32768));
            }
            w.end();
            // Ending the response can leave bytes pending too, so they are drained before done()
            // gives the connection back.
            wait_room();
            handler_returned_first = returned->load();
            // This must be the last step that concerns w: after it the server goes on to the
            // pipelined request.
            deferred->done();
        }).detach();
        returned->store(true);
    });
    TcpConn c(port);
    ASSERT_TRUE(c.send("GET /deferred HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n"));
    // While the client reads nothing, the socket buffers fill up and the writer has to keep bytes
    // back. That is what most_pending is checked for below.
    std::this_thread::sleep_for(300ms);  // the client takes nothing for a while
    auto first = c.read_response();
    auto second = c.read_response();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->chunked);
    EXPECT_TRUE(first->body == big) << "body of " << first->body.size() << " bytes differs";
    EXPECT_EQ(second->body, "/after");
    EXPECT_GT(most_pending.load(), 0u);
    EXPECT_TRUE(handler_returned_first.load());
}

// A response is deferred only on a connection that stays open and for a request whose body
// need not be read; the browser's departure reaches the deferred response's on_gone.
TEST(HttpServer, DeferringAndTheBrowsersDeparture) {
    std::atomic<int> gone_calls{0};
    std::atomic<int> deferrals{0};
    auto port = start_server([&](ResponseWriter& w, Request&) {
        // A null result means that deferring was refused. The writer is then still usable, and the
        // handler answers in the ordinary way.
        auto deferred = w.defer();
        if (!deferred) {
            w.write("not deferred");
            return;
        }
        ++deferrals;
        // Capturing the handle lets the callback call done() after the handler has returned.
        deferred->on_gone = [&gone_calls, deferred] {
            ++gone_calls;
            deferred->done();  // nothing was written: the response ends with the connection
        };
    });
    // The first two connections close after their response, and the third request has a body
    // nobody has read, so none of them may be deferred.
    struct Case {
        const char* request;
    } refused[] = {
        {"GET / HTTP/1.0\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"},
    };
    for (const auto& tc : refused) {
        SCOPED_TRACE(tc.request);
        TcpConn c(port);
        ASSERT_TRUE(c.send(tc.request));
        auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "not deferred");
    }
    EXPECT_EQ(deferrals.load(), 0);
    {
        TcpConn c(port);
        ASSERT_TRUE(c.send("GET /stalls HTTP/1.1\r\nHost: a\r\n\r\n"));
        // Waits for the deferral before the scope closes the connection, so that the client leaves
        // during a deferred response and not before the handler ran.
        for (int i = 0; i < 300 && deferrals == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 300 && gone_calls == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(deferrals.load(), 1);
    // One departure must call on_gone exactly once.
    EXPECT_EQ(gone_calls.load(), 1);
}

TEST(HttpServer, AcceptRetryPauses) {
    using std::chrono::milliseconds;
    // The pause starts at 5ms and doubles with each failure in a row, so the eighth is 5 * 128 =
    // 640ms. The ninth would be 1280ms and is capped at one second, where it stays however many
    // follow.
    EXPECT_EQ(platform::http::accept_retry_pause(1), milliseconds(5));
    EXPECT_EQ(platform::http::accept_retry_pause(2), milliseconds(10));
    EXPECT_EQ(platform::http::accept_retry_pause(8), milliseconds(640));
    EXPECT_EQ(platform::http::accept_retry_pause(9), milliseconds(1000));
    EXPECT_EQ(platform::http::accept_retry_pause(50), milliseconds(1000));
    EXPECT_EQ(platform::http::format_pause(milliseconds(5)), "5ms");
    EXPECT_EQ(platform::http::format_pause(milliseconds(640)), "640ms");
    // A full second is written in seconds, not as "1000ms".
    EXPECT_EQ(platform::http::format_pause(milliseconds(1000)), "1s");
}

TEST(HttpServer, ListenOnAHeldPortFails) {
    auto first = platform::http::listen_tcp("127.0.0.1:0");
    ASSERT_TRUE(first) << first.error();
    // The first listener stays in scope to the end of the test, so its port is still bound when
    // the second one asks for it.
    auto& l = *first;
    auto second = platform::http::listen_tcp("127.0.0.1:" + std::to_string(l.port));
    ASSERT_FALSE(second);
    // The message names the address asked for, the step that failed and the system's reason, and
    // it is compared as a whole.
    EXPECT_EQ(second.error(),
              "listen tcp 127.0.0.1:" + std::to_string(l.port) + ": bind: address already in use");
}

}  // namespace
