// The outbound client in process against a scripted upstream: streaming with back-pressure,
// request bodies, connection reuse, cancellation and abandonment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "testtool/outbound_client.hpp"
#include "tests/support/raw_upstream.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawUpstream;
using testsupport::ReceivedRequest;
using testsupport::UpstreamConn;
using testtool::Exchange;
using testtool::OutboundClient;
using testtool::OutboundRequest;

// Letters step by 7, so s starts "aho" and repeats every 26 bytes within a block of 4096. The i /
// 4096 term moves the cycle on by one letter per block: s[4096] is 'v' (28673 % 26 = 21) where it
// would otherwise be 'u'. Bytes put in the wrong block are thus likely to show up in a comparison.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

// host is where the connection goes, on the port the scripted upstream got; host_header is a
// fixed, different value. Callers change single fields of the result, such as method, body or
// host.
OutboundRequest get(const RawUpstream& up, std::string target = "/") {
    OutboundRequest r;
    r.method = "GET";
    r.scheme = "http";
    r.host = "127.0.0.1:" + std::to_string(up.port());
    r.target = std::move(target);
    r.host_header = "127.0.0.1:8000";
    return r;
}

// Reads until read() returns 0, the end of the body. A negative result is recorded as a failure
// with the exchange's error, and the bytes received so far are still returned, so the caller's own
// comparison goes on. It has to be EXPECT: a fatal assertion cannot be used in a function that
// returns a value.
std::string read_all(Exchange& ex, std::size_t piece = 32768) {
    std::string body;
    std::string buf(piece, '\0');
    for (;;) {
        auto n = ex.read(buf.data(), buf.size());
        if (n <= 0) {
            EXPECT_EQ(n, 0) << ex.error();
            return body;
        }
        body.append(buf.data(), static_cast<std::size_t>(n));
    }
}

TEST(OutboundClient, SlowReaderGetsEveryByteAndTheConnectionIsReused) {
    // 8 << 20 is 8,388,608 bytes. It is declared ahead of the upstream because the script captures
    // it by reference and sends it once for each of the four requests.
    const std::string big = pattern(8 << 20);
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
        c.send(testsupport::answer("HTTP/1.1 200 OK", {}, big));
    });
    OutboundClient client;
    {
        // The inner scope destroys this exchange before the next request is sent; only then can
        // its connection serve again.
        auto ex = client.send(get(up));
        ASSERT_NE(ex->await_head(), nullptr) << ex->error();
        // Stall while the upstream pushes: the transfer pauses instead of buffering.
        std::this_thread::sleep_for(200ms);
        std::string body;
        char buf[1000];
        // Small reads of at most 1000 bytes take at least 1049 calls to reach 1 MiB, which keeps
        // the reader slow after the stall. read_all then takes the rest in larger pieces.
        while (body.size() < (1 << 20)) {
            auto n = ex->read(buf, sizeof buf);
            // Fatal, since an early end returns 0 and would leave the loop running forever with
            // the body never growing.
            ASSERT_GT(n, 0) << ex->error();
            body.append(buf, static_cast<std::size_t>(n));
        }
        body += read_all(*ex);
        // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch prints the size and not
        // megabytes of text.
        EXPECT_TRUE(body == big) << "body of " << body.size() << " bytes differs";
    }
    for (int i = 0; i < 3; ++i) {
        auto ex = client.send(get(up));
        ASSERT_NE(ex->await_head(), nullptr) << ex->error();
        EXPECT_EQ(read_all(*ex).size(), big.size());
    }
    // Four exchanges over one accepted connection: the stalled transfer did not cost the
    // connection its reuse.
    EXPECT_EQ(up.accepts(), 1);
}

TEST(OutboundClient, RequestBodiesAreStreamedFromTheReader) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest&) {
        c.send(testsupport::answer("HTTP/1.1 200 OK", {}, "ok"));
    });
    OutboundClient client;
    const std::string body = pattern(3 << 20);
    // The same body is sent twice, first with its length declared, then with -1 for a length not
    // known in advance. The order matters, as got[0] and got[1] are read by position below.
    for (long long declared : {static_cast<long long>(body.size()), -1LL}) {
        SCOPED_TRACE(declared);
        // Starts at 0 for each pass, and is declared before the exchange because read_body keeps a
        // reference to it for as long as the body is being sent.
        std::size_t offset = 0;
        OutboundRequest r = get(up, "/upload");
        r.method = "POST";
        r.body_length = declared;
        r.read_body = [&](char* data, std::size_t size) -> std::ptrdiff_t {
            // At most 7000 bytes a call, however much room is offered, so the client has to cope
            // with short reads. Given that much room each time, 3,145,728 bytes take 449 full
            // pieces and one of 2,728. After that n is 0, which tells the client that the body has
            // ended.
            const std::size_t n = std::min({size, body.size() - offset, std::size_t{7000}});
            std::memcpy(data, body.data() + offset, n);
            offset += n;
            return static_cast<std::ptrdiff_t>(n);
        };
        auto ex = client.send(std::move(r));
        ASSERT_NE(ex->await_head(), nullptr) << ex->error();
        EXPECT_EQ(read_all(*ex), "ok");
    }
    auto got = up.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(got[0].body == body);
    // Without a declared length the body is framed in chunks, and Content-Length must then be
    // absent, not merely ignored.
    EXPECT_EQ(got[1].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(got[1].count("Content-Length"), 0u);
    EXPECT_TRUE(got[1].body == body);
}

TEST(OutboundClient, CancelWhileWaitingForTheHead) {
    RawUpstream up(testsupport::upstream_scripts::wait_for_close());
    OutboundClient client;
    // Atomic because the leaving thread sets it while the client asks for it through r.cancelled.
    std::atomic<bool> gone{false};
    OutboundRequest r = get(up);
    r.cancelled = [&] { return gone.load(); };
    auto ex = client.send(std::move(r));
    std::thread leave([&] {
        // Waiting until the upstream has the request makes sure the cancellation falls in the wait
        // for the head and not in the connecting or sending before it.
        up.wait_requests(1);
        gone = true;
    });
    // Not fatal on purpose: returning here would destroy a thread that has not been joined, which
    // ends the whole program.
    EXPECT_EQ(ex->await_head(), nullptr);
    leave.join();
    EXPECT_EQ(ex->error(), "context canceled");
    EXPECT_TRUE(ex->was_cancelled());
    // The upstream sees its connection closed while the client object still lives, so a cancelled
    // exchange does not leave its connection open for reuse.
    EXPECT_TRUE(up.wait_peer_closes(1));
}

TEST(OutboundClient, AbandonedBodyClosesItsConnection) {
    const std::string big = pattern(4 << 20);
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest& req) {
        // The path picks the answer: 4 MiB for /big, five bytes for anything else.
        c.send(testsupport::answer("HTTP/1.1 200 OK", {}, req.request_line.find("/big") != std::string::npos ? big : "small"));
    });
    OutboundClient client;
    {
        auto ex = client.send(get(up, "/big"));
        ASSERT_NE(ex->await_head(), nullptr);
        char buf[100];
        ASSERT_GT(ex->read(buf, sizeof buf), 0);
    }  // abandoned with most of the body unread
    // Checked while the client is still alive, so the close comes from dropping the exchange and
    // not from the client's own destruction.
    EXPECT_TRUE(up.wait_peer_closes(1));
    auto ex = client.send(get(up, "/small"));
    ASSERT_NE(ex->await_head(), nullptr);
    EXPECT_EQ(read_all(*ex), "small");
    // The second request needs a new connection. On the old one, the unread rest of the big body
    // would stand in front of the next answer.
    EXPECT_EQ(up.accepts(), 2);
}

TEST(OutboundClient, InterimAnswersTrailersAndErrors) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        if (req.request_line.find("/trailers") != std::string::npos) {
            // One send holds the interim 103, the final head, the body and the trailers, so the
            // client has to split them itself. Only X-Sum is announced in Trailer; X-More is not,
            // and both are expected to arrive.
            c.send("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   testsupport::chunk("abc") + "0\r\nX-Sum: 6\r\nX-More: 1\r\n\r\n");
        } else {
            // Promises 100 bytes, sends 5 and closes, which makes the body incomplete instead of
            // just short.
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
            c.close();
        }
    });
    OutboundClient client;
    auto ex = client.send(get(up, "/trailers"));
    const testtool::ResponseHead* head = ex->await_head();
    ASSERT_NE(head, nullptr) << ex->error();
    // await_head passes over the 103 and returns the final answer's head.
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(read_all(*ex), "abc");
    // Trailers follow the last chunk, so they are asked for only after read_all has reached the
    // end of the body.
    EXPECT_EQ(ex->trailers().get("X-Sum"), "6");
    EXPECT_EQ(ex->trailers().get("X-More"), "1");

    auto cut = client.send(get(up, "/cut"));
    ASSERT_NE(cut->await_head(), nullptr);
    std::string body;
    char buf[64];
    std::ptrdiff_t n;
    while ((n = cut->read(buf, sizeof buf)) > 0) body.append(buf, static_cast<std::size_t>(n));
    // n is declared outside the loop so that its last value can be checked here: -1 for a body cut
    // short, where a complete one gives 0. The five bytes that did arrive are handed over first.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(body, "short");
    EXPECT_FALSE(cut->error().empty());
    EXPECT_FALSE(cut->was_cancelled());

    OutboundRequest nowhere = get(up);
    // Nothing is expected to listen on port 1. send() still returns an exchange, and the failure
    // to connect comes out of await_head() and error().
    nowhere.host = "127.0.0.1:1";
    auto failed = client.send(std::move(nowhere));
    EXPECT_EQ(failed->await_head(), nullptr);
    EXPECT_FALSE(failed->error().empty());
}

}  // namespace
