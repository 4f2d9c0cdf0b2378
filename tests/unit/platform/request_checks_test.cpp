#include "platform/request_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::http::Headers;
using platform::http::request_transfer_coding;
using platform::http::TransferCoding;
using platform::http::valid_host_value;

TEST(RequestChecks, HostValues) {
    const std::vector<std::string> valid = {
        "",           "a",           "127.0.0.1:8000", "localhost:",  "[::1]:8000",
        "[::ffff:127.0.0.1]",        "[v7.a:b]",       "[V1f.x]",     "xn--bcher-kva.example",
        "a-b_c~d.e:1", "%41b",       "!$&'()*+,;=",    "A.B:65535",   "a:0123456",
    };
    for (const auto& value : valid) EXPECT_TRUE(valid_host_value(value)) << value;
    const std::vector<std::string> invalid = {
        "bad host", "a/b",     "x@y<z>",  "a:b",     "a:1:2",  "[::1",   "[::1]x",   "[]",
        "[::1%eth0]", "[::1%25eth0]", "[1.2.3.4]", "[v.x]", "[vx.y]", "[v1.]", "[v1.a/b]",
        "%4",       "%zz",     "%",       "a?b",     "a#b",    "a\\b",   "\"a\"",    "a\x80",
        "[::1]:x",  "a b:80",  ":-1",     "a:+1",    "a\tb",   "[::1]]", "a]",       "a[",
    };
    for (const auto& value : invalid) EXPECT_FALSE(valid_host_value(value)) << value;
}

TEST(RequestChecks, TransferCodings) {
    struct Case {
        std::vector<std::string> values;  // one Transfer-Encoding field each
        TransferCoding expected;
    } cases[] = {
        {{}, TransferCoding::none},
        {{"chunked"}, TransferCoding::chunked},
        {{"CHUNKED"}, TransferCoding::chunked},
        {{" \tchunked\t "}, TransferCoding::chunked},
        {{", chunked ,"}, TransferCoding::chunked},
        {{"", "chunked"}, TransferCoding::chunked},
        {{"identity"}, TransferCoding::refused},
        {{"chunk"}, TransferCoding::refused},
        {{"xchunked"}, TransferCoding::refused},
        {{"chunked, identity"}, TransferCoding::refused},
        {{"gzip, chunked"}, TransferCoding::refused},
        {{"chunked, chunked"}, TransferCoding::refused},
        {{"chunked", "chunked"}, TransferCoding::refused},
        {{"identity", "chunked"}, TransferCoding::refused},
        {{"identity chunked"}, TransferCoding::refused},
        {{"chunked;x=1"}, TransferCoding::refused},
        {{"\"chunked\""}, TransferCoding::refused},
        {{"\vchunked"}, TransferCoding::refused},
        {{""}, TransferCoding::refused},
        {{","}, TransferCoding::refused},
    };
    for (const auto& tc : cases) {
        Headers h;
        h.add("Content-Type", "chunked");
        for (const auto& v : tc.values) h.add(v.empty() ? "transfer-encoding" : "Transfer-Encoding", v);
        std::string trace;
        for (const auto& v : tc.values) trace += "[" + v + "]";
        EXPECT_EQ(request_transfer_coding(h), tc.expected) << trace;
    }
}

TEST(RequestChecks, BareLineFeeds) {
    struct Case {
        std::string pending;
        std::size_t from;
        bool bare;
    } cases[] = {
        {"", 0, false},
        {"X-A: 1\r\nX-B", 0, false},
        {"X-A: 1\nX-B", 0, true},
        {"\nX-B", 0, true},               // right after the lines the parser took
        {"X-A: 1\r\n\n", 0, true},        // a blank line of a bare LF
        {"X-A: 1\r\n\r\n", 0, false},
        {"X-A: 1\nX-B: 2\r\n", 8, false},  // the bare one lies before `from`
        {"X-A: 1\r", 0, false},            // its LF still to come
        {"X-A: 1\r\n", 7, false},          // the CR before `from` still counts
        {"X-A: 1\n", 6, true},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(platform::http::has_bare_line_feed(tc.pending, tc.from), tc.bare)
            << testing::PrintToString(tc.pending) << " from " << tc.from;
    }
}

}  // namespace
