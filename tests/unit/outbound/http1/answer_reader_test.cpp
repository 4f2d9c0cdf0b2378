// Reading an answer from its connection's bytes in whatever pieces they arrive: each answer
// below is read whole, split at every byte, and byte by byte; the outcome must not change.
#include <gtest/gtest.h>

#include "testtool/outbound/http1/answer_reader.hpp"

namespace {

using testtool::AnswerReader;
using Step = AnswerReader::Step;

struct Outcome {
    int status = 0;
    std::string body;
    std::string trailers;  // "name: value;" each
    bool reusable = false;
    std::string error;  // empty: the answer ended
    std::size_t largest_piece = 0;

    bool operator==(const Outcome& o) const {
        return status == o.status && body == o.body && trailers == o.trailers &&
               reusable == o.reusable && error == o.error;
    }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{" << o.status << ", \"" << o.body.substr(0, 40) << "\", \"" << o.trailers << "\", "
              << o.reusable << ", \"" << o.error << "\"}";
}

// Feeds the pieces in order, as a connection would deliver them; the connection ends after
// the last one when closed is set.
Outcome read(const std::vector<std::string>& pieces, bool closed, bool head_request = false) {
    AnswerReader r(head_request);
    Outcome out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view in = pieces[i];
        const bool at_end = closed && i + 1 == pieces.size();
        for (;;) {
            const Step step = r.next(in, at_end);
            if (step == Step::more) break;
            if (step == Step::head) out.status = r.head().status;
            if (step == Step::body) {
                out.body += r.piece();
                out.largest_piece = std::max(out.largest_piece, r.piece().size());
            }
            if (step == Step::error) {
                out.error = r.error();
                return out;
            }
            if (step == Step::end) {
                for (const auto& [name, value] : r.trailers().fields()) out.trailers += name + ": " + value + ";";
                out.reusable = r.reusable();
                return out;
            }
        }
    }
    out.error = "(still waiting)";
    return out;
}

struct Case {
    const char* name;
    std::string bytes;
    bool closed;  // the connection ends after the bytes
    bool head_request;
    Outcome expected;
};

const std::string big_body(100000, 'b');

std::vector<Case> cases() {
    return {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, false,
         {200, "hello", "", true, ""}},
        {"declared length, then the connection ends", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         true, false, {200, "hello", "", false, ""}},
        {"chunked with extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
         "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\nX-U: two\r\n\r\n",
         false, false, {200, "helloabc", "X-T: 1;X-U: two;", true, ""}},
        {"chunked wins over a declared length",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         false, false, {200, "ok", "", true, ""}},
        {"until the connection ends", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", true,
         false, {200, "all of it", "", false, ""}},
        {"another transfer coding runs to the end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabcd", true, false,
         {200, "abcd", "", false, ""}},
        {"interim answers are consumed",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
         "HTTP/1.1 204 No Content\r\n\r\n",
         false, false, {204, "", "", true, ""}},
        {"not modified has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, false,
         {304, "", "", true, ""}},
        {"an answer to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, true,
         {200, "", "", true, ""}},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nx",
         false, false, {200, "x", "", false, ""}},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, false, {200, "x", "", false, ""}},
        {"a switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n", false,
         false, {101, "", "", false, ""}},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, false, {200, "ok", "", true, ""}},
        {"large body in pieces of at most 32768 bytes",
         "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big_body, false, false,
         {200, big_body, "", true, ""}},
        {"nothing", "", true, false, {0, "", "", false, "Empty reply from server"}},
        {"cut inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, false, {0, "", "", false, "unexpected EOF"}},
        {"cut after an interim answer", "HTTP/1.1 103 Early Hints\r\n\r\n", true, false,
         {0, "", "", false, "unexpected EOF"}},
        {"cut inside a declared body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, false,
         {200, "short", "", false, "unexpected EOF"}},
        {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nshort", true, false,
         {200, "short", "", false, "unexpected EOF"}},
        {"cut before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", true,
         false, {200, "ok", "", false, "unexpected EOF"}},
        {"no status line", "hello\r\n\r\n", false, false, {0, "", "", false, "malformed HTTP status line hello"}},
        {"a field without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false, false,
         {0, "", "", false, "malformed MIME header line: broken"}},
        {"a chunk size that is not one", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         false, {200, "", "", false, "malformed chunked encoding"}},
        {"chunk data longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokay\r\n0\r\n\r\n", false, false,
         {200, "ok", "", false, "malformed chunked encoding"}},
        {"six interim answers", [] {
             std::string s;
             for (int i = 0; i < 6; ++i) s += "HTTP/1.1 103 Early Hints\r\n\r\n";
             return s + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
         }(),
         false, false, {0, "", "", false, "too many 1xx informational responses"}},
        {"a head beyond its limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n", false,
         false, {0, "", "", false, "response headers too large"}},
    };
}

TEST(AnswerReader, SameOutcomeWhereverTheBytesAreSplit) {
    for (const auto& tc : cases()) {
        SCOPED_TRACE(tc.name);
        const Outcome whole = read({tc.bytes}, tc.closed, tc.head_request);
        EXPECT_EQ(whole, tc.expected);
        EXPECT_LE(whole.largest_piece, AnswerReader::max_piece);
        if (tc.bytes.size() > 5000) continue;  // the large ones: whole only
        for (std::size_t at = 1; at < tc.bytes.size(); ++at) {
            const Outcome split = read({tc.bytes.substr(0, at), tc.bytes.substr(at)}, tc.closed, tc.head_request);
            ASSERT_EQ(split, tc.expected) << "split at " << at;
        }
        std::vector<std::string> bytes;
        for (const char c : tc.bytes) bytes.emplace_back(1, c);
        if (bytes.empty()) bytes.emplace_back();
        EXPECT_EQ(read(bytes, tc.closed, tc.head_request), tc.expected) << "byte by byte";
    }
}

// Bytes after a complete answer belong to no request: the connection is not used again.
TEST(AnswerReader, BytesAfterTheAnswerMakeTheConnectionUnusable) {
    const Outcome o = read({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n"}, false);
    EXPECT_EQ(o, (Outcome{200, "ok", "", false, ""}));
}

}  // namespace
