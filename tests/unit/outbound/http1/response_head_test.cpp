// Reading an answer's head line by line as the outbound client gets it, and what the relay
// takes from it: declared length, chunked coding, announced trailers.
#include <gtest/gtest.h>

#include "testtool/outbound/http1/response_head.hpp"

namespace {

using platform::http::Headers;
using testtool::HeadParser;
using Step = HeadParser::Step;

std::vector<std::string> lines_of(const Headers& h) {
    std::vector<std::string> out;
    for (const auto& [name, value] : h.fields()) out.push_back(name + ": " + value);
    return out;
}

// Feeds the lines; returns the step of the last one.
Step feed_all(HeadParser& p, const std::vector<std::string>& lines) {
    Step last = Step::more;
    for (const auto& l : lines) {
        last = p.feed(l);
        if (last == Step::error) break;
    }
    return last;
}

TEST(ResponseHead, StatusLines) {
    struct Case {
        const char* line;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200}, {"HTTP/1.0 404 Not Found", 404}, {"HTTP/2 204 \r\n", 204},
        {"HTTP/1.1 101", 101},        {"HTTP/1.1 999 x", 999},         {"HTTP/1.1 99 x", 0},
        {"HTTP/1.1 20 OK", 0},        {"HTTP/1.1 2000 OK", 0},         {"ICY 200 OK", 0},
        {"", 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        EXPECT_EQ(testtool::parse_status_line(tc.line), tc.status);
    }
}

TEST(ResponseHead, HeadFieldsInOrderWithRepeatsAndFolding) {
    HeadParser p;
    EXPECT_EQ(feed_all(p, {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "X-Long: one\r\n",
                           "  two\r\n", "set-cookie:b=2 \r\n", "Empty:\r\n", "\r\n"}),
              Step::head_done);
    EXPECT_TRUE(p.head_done());
    EXPECT_EQ(p.head().status, 200);
    EXPECT_EQ(p.head().status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(lines_of(p.head().headers),
              (std::vector<std::string>{"Set-Cookie: a=1", "X-Long: one two", "set-cookie: b=2", "Empty: "}));
}

TEST(ResponseHead, InterimAnswersAreSkippedUpToFive) {
    std::vector<std::string> lines;
    for (int i = 0; i < 5; ++i) {
        lines.insert(lines.end(), {"HTTP/1.1 103 Early Hints\r\n", "Link: </a.css>\r\n", "\r\n"});
    }
    lines.insert(lines.end(), {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "\r\n"});
    HeadParser five;
    EXPECT_EQ(feed_all(five, lines), Step::head_done);
    EXPECT_EQ(five.head().status, 200);
    EXPECT_EQ(lines_of(five.head().headers), (std::vector<std::string>{"A: 1"}));

    HeadParser six;
    std::vector<std::string> more = {"HTTP/1.1 100 Continue\r\n", "\r\n"};
    more.insert(more.end(), lines.begin(), lines.end());
    EXPECT_EQ(feed_all(six, more), Step::error);
    EXPECT_EQ(six.error(), "too many 1xx informational responses");
}

TEST(ResponseHead, SwitchingProtocolsIsFinal) {
    HeadParser p;
    EXPECT_EQ(feed_all(p, {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: websocket\r\n", "\r\n"}),
              Step::head_done);
    EXPECT_EQ(p.head().status, 101);
}

TEST(ResponseHead, TrailersAfterTheBody) {
    HeadParser p;
    ASSERT_EQ(feed_all(p, {"HTTP/1.1 200 OK\r\n", "Trailer: X-Sum\r\n", "\r\n"}), Step::head_done);
    EXPECT_EQ(feed_all(p, {"X-Sum: 42\r\n", "X-Other: 7\r\n", "\r\n"}), Step::trailers_done);
    EXPECT_EQ(lines_of(p.trailers()), (std::vector<std::string>{"X-Sum: 42", "X-Other: 7"}));
    EXPECT_EQ(lines_of(p.head().headers), (std::vector<std::string>{"Trailer: X-Sum"}));

    // The last field counts even when the empty line after it is not seen.
    HeadParser q;
    feed_all(q, {"HTTP/1.1 200 OK\r\n", "\r\n", "X-Sum: 42\r\n"});
    q.end_of_answer();
    EXPECT_EQ(lines_of(q.trailers()), (std::vector<std::string>{"X-Sum: 42"}));
}

TEST(ResponseHead, MalformedHeads) {
    struct Case {
        std::vector<std::string> lines;
        const char* error;
    } cases[] = {
        {{"garbage\r\n"}, "malformed HTTP status line garbage"},
        {{"HTTP/1.1 200 OK\r\n", "no colon here\r\n"}, "malformed MIME header line: no colon here"},
        {{"HTTP/1.1 200 OK\r\n", " folded first\r\n"}, "malformed MIME header line:  folded first"},
        {{"HTTP/1.1 200 OK\r\n", "Bad Name: x\r\n"}, "malformed MIME header line: Bad Name: x"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.error);
        HeadParser p;
        EXPECT_EQ(feed_all(p, tc.lines), Step::error);
        EXPECT_EQ(p.error(), tc.error);
    }
}

TEST(ResponseHead, ForcedEndOfHead) {
    HeadParser p;
    EXPECT_FALSE(p.force_head_done());
    feed_all(p, {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: x\r\n"});
    EXPECT_TRUE(p.force_head_done());
    EXPECT_EQ(lines_of(p.head().headers), (std::vector<std::string>{"Upgrade: x"}));
}

TEST(ResponseHead, DeclaredLength) {
    struct Case {
        int status;
        std::vector<std::pair<const char*, const char*>> fields;
        bool declared;
    } cases[] = {
        {200, {{"Content-Length", "10"}}, true},
        {200, {{"Content-Length", "0"}}, true},
        {200, {}, false},
        {200, {{"Transfer-Encoding", "chunked"}}, false},
        {200, {{"Transfer-Encoding", "gzip, chunked"}, {"Content-Length", "10"}}, false},
        {200, {{"Content-Length", "ten"}}, false},
        {200, {{"Content-Length", "-1"}}, false},
        {204, {}, true},
        {304, {}, true},
        {101, {}, true},
    };
    for (const auto& tc : cases) {
        testtool::ResponseHead head;
        head.status = tc.status;
        for (const auto& [n, v] : tc.fields) head.headers.add(n, v);
        SCOPED_TRACE(tc.status);
        EXPECT_EQ(testtool::length_declared(head), tc.declared);
    }
}

TEST(ResponseHead, AnnouncedTrailers) {
    Headers h;
    h.add("Trailer", "X-Sum, x-other");
    h.add("trailer", " Content-Length ,X-Sum,, Expires");
    EXPECT_EQ(testtool::announced_trailers(h, true),
              (std::vector<std::string>{"X-Sum", "x-other", "Expires"}));
    // An answer that cannot carry trailers announces none.
    EXPECT_TRUE(testtool::announced_trailers(h, false).empty());
    EXPECT_TRUE(testtool::announced_trailers(Headers{}, true).empty());
}

}  // namespace
