// The HTTP/1.1 bytes of a switch request as the agent writes them, and the chunk-size lines
// it reads.
#include <gtest/gtest.h>

#include "tests/support/outbound_requests.hpp"
#include "testtool/outbound/http1/http1_wire.hpp"

namespace {

using testtool::OutboundRequest;

OutboundRequest request_with(std::string method, std::initializer_list<std::pair<const char*, const char*>> fields,
                             long long body_length = 0, std::string host_header = "127.0.0.1:8000") {
    return testsupport::outbound_request(
        {.method = std::move(method), .scheme = "https", .host = "up.test:8443", .target = "/chat?room=a%2Fb"},
        fields, body_length, std::move(host_header));
}

TEST(Http1Wire, RequestHead) {
    struct Case {
        const char* name;
        OutboundRequest request;
        std::string head;
    } cases[] = {
        {"switch request: headers in order, empty User-Agent not sent, gzip asked for",
         request_with("GET", {{"User-Agent", ""}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                              {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                              {"X-Forwarded-For", "127.0.0.1"}}),
         "GET /chat?room=a%2Fb HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "X-Forwarded-For: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"destination host without a Host value; the browser's encoding and User-Agent kept; other empty "
         "values sent; framing and Host fields replaced",
         request_with("GET", {{"Accept-Encoding", "br"}, {"User-Agent", "B/1"}, {"X-Empty", ""}, {"Host", "evil"},
                              {"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}},
                      0, ""),
         "GET /chat?room=a%2Fb HTTP/1.1\r\nHost: up.test:8443\r\nAccept-Encoding: br\r\nUser-Agent: B/1\r\n"
         "X-Empty:\r\n\r\n"},
        {"declared body length", request_with("POST", {{"Range", "bytes=0-1"}}, 5),
         "POST /chat?room=a%2Fb HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nRange: bytes=0-1\r\nContent-Length: 5\r\n\r\n"},
        {"body of unknown length goes chunked", request_with("PUT", {{"Accept-Encoding", "gzip"}}, -1),
         "PUT /chat?room=a%2Fb HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nAccept-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"},
        {"POST without a body says so", request_with("POST", {{"Accept-Encoding", "gzip"}}),
         "POST /chat?room=a%2Fb HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nAccept-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
        {"HEAD: no gzip, no framing", request_with("HEAD", {}, 7),
         "HEAD /chat?room=a%2Fb HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        OutboundRequest r = tc.request;
        r.gzip = testtool::asks_gzip(r.method, r.headers);  // as the pass-through decides it
        EXPECT_EQ(testtool::request_head(r), tc.head);
    }
}

TEST(Http1Wire, ChunkSizeLines) {
    struct Case {
        const char* line;
        std::optional<std::uint64_t> size;
    } cases[] = {
        {"0", 0},
        {"1a", 26},
        {"FFff", 65535},
        {"10;name=value", 16},
        {"8 ", 8},
        {"ffffffffffffffff", 0xffffffffffffffffull},
        {"", std::nullopt},
        {";ext", std::nullopt},
        {"-1", std::nullopt},
        {"0x10", std::nullopt},
        {"1 0", std::nullopt},
        {"10000000000000000", std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        EXPECT_EQ(testtool::parse_chunk_size(tc.line), tc.size);
    }
    EXPECT_EQ(testtool::chunk_start(0x1f40), "1f40\r\n");
}

// Both writers of a request body frame it alike: a known length as it is, an unknown one as
// chunks and the last chunk; an empty piece never ends a chunked body early.
TEST(Http1Wire, BodyFraming) {
    std::string plain;
    std::string chunked;
    for (const char* piece : {"hello", "", "world!"}) {
        testtool::append_body_piece(plain, piece, false);
        testtool::append_body_piece(chunked, piece, true);
    }
    testtool::append_body_end(plain, false);
    testtool::append_body_end(chunked, true);
    EXPECT_EQ(plain, "helloworld!");
    EXPECT_EQ(chunked, "5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n");
}

// A request goes out a second time only when it is safe to, and the first time always.
TEST(SendRule, OnlyGetAndHeadWithoutABodyGoOutAgain) {
    struct Case {
        const char* method;
        long long body_length;
        bool again;
    } cases[] = {
        {"GET", 0, true}, {"HEAD", 0, true}, {"GET", 5, false}, {"GET", -1, false},
        {"POST", 0, false}, {"PUT", 0, false}, {"DELETE", 0, false}, {"OPTIONS", 0, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method);
        testtool::OutboundRequest r = testsupport::outbound_request({tc.method}, {}, tc.body_length);
        testtool::SendRule sends;
        EXPECT_TRUE(sends.may_send(r));
        EXPECT_EQ(sends.may_send(r), tc.again);
    }
}

}  // namespace
