// The HTTP/1.1 bytes of a switch request as the agent writes them, and the chunk-size lines
// it reads.
#include <gtest/gtest.h>

#include "tests/support/outbound_requests.hpp"
#include "testtool/outbound/http1_wire.hpp"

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

}  // namespace
