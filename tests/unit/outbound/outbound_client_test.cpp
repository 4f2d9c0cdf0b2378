// The outbound client in process against a scripted upstream: streaming with back-pressure
// from a slow browser, request bodies, connection reuse, cancellation and abandonment; with
// several engines, the idle limit of the shared pool, cancellation and the client's end on
// every engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testtool/outbound/outbound_client.hpp"
#include "tests/support/raw_upstream.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawUpstream;
using testsupport::ReceivedRequest;
using testsupport::UpstreamConn;
using testtool::ExchangeResult;
using testtool::OutboundClient;
using testtool::OutboundRequest;

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

OutboundRequest get(const RawUpstream& up, std::string target = "/") {
    OutboundRequest r;
    r.method = "GET";
    r.scheme = "http";
    r.host = "127.0.0.1:" + std::to_string(up.port());
    r.target = std::move(target);
    r.host_header = "127.0.0.1:8000";
    return r;
}

// The browser's side of an exchange: collects the head and the body. With a socket it
// writes the body there as a response writer does (without waiting while non-blocking,
// what the socket does not take waits); without one it keeps the body. fail_after: the
// browser's side fails once that many body bytes have come.
class BrowserSide : public testtool::AnswerSink {
public:
    explicit BrowserSide(int fd = -1) : fd_(fd) {}

    platform::Result<void> take_head(const testtool::ResponseHead& h) override {
        got_head = h;
        return platform::ok();
    }
    bool body(std::string_view data) override {
        received += data.size();
        if (fail_after && received >= *fail_after) return false;
        if (fd_ < 0) {
            kept.append(data);
            return true;
        }
        waiting_.append(data);
        return send_waiting();
    }
    void set_nonblocking(bool on) override {
        nonblocking_ = on;
        if (!on) send_waiting();
    }
    std::size_t pending() const override { return waiting_.size(); }
    bool drain() override { return send_waiting(); }
    platform::net::socket_handle socket() const override { return fd_; }

    std::optional<testtool::ResponseHead> got_head;
    std::string kept;
    std::size_t received = 0;
    std::optional<std::size_t> fail_after;

private:
    bool send_waiting() {
        while (!waiting_.empty()) {
            const ssize_t n = ::send(fd_, waiting_.data(), waiting_.size(),
                                     MSG_NOSIGNAL | (nonblocking_ ? MSG_DONTWAIT : 0));
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            waiting_.erase(0, static_cast<std::size_t>(n));
        }
        return true;
    }

    int fd_;
    bool nonblocking_ = false;
    std::string waiting_;
};

TEST(OutboundClient, SlowReaderGetsEveryByteAndTheConnectionIsReused) {
    const std::string big = pattern(8 << 20);
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
        c.send(testsupport::answer("HTTP/1.1 200 OK", {}, big));
    });
    OutboundClient client;
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        BrowserSide browser(pair[0]);
        std::string body;
        std::thread reader([&] {
            // Stall while the upstream pushes: the transfer pauses instead of buffering.
            std::this_thread::sleep_for(200ms);
            char buf[1000];
            for (;;) {
                const ssize_t n = ::recv(pair[1], buf, sizeof buf, 0);
                if (n <= 0) return;
                body.append(buf, static_cast<std::size_t>(n));
                if (body.size() >= (1 << 20)) break;
            }
            std::string rest(1 << 16, '\0');
            for (;;) {
                const ssize_t n = ::recv(pair[1], rest.data(), rest.size(), 0);
                if (n <= 0) return;
                body.append(rest.data(), static_cast<std::size_t>(n));
            }
        });
        const ExchangeResult result = client.exchange(get(up), browser);
        EXPECT_EQ(result.error, "");
        EXPECT_TRUE(result.head_delivered);
        ::shutdown(pair[0], SHUT_WR);
        reader.join();
        ::close(pair[0]);
        ::close(pair[1]);
        EXPECT_TRUE(body == big) << "body of " << body.size() << " bytes differs";
    }
    for (int i = 0; i < 3; ++i) {
        BrowserSide browser;
        const ExchangeResult result = client.exchange(get(up), browser);
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(browser.kept.size(), big.size());
    }
    EXPECT_EQ(up.accepts(), 1);
}

TEST(OutboundClient, RequestBodiesAreStreamedFromTheReader) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest&) {
        c.send(testsupport::answer("HTTP/1.1 200 OK", {}, "ok"));
    });
    OutboundClient client;
    const std::string body = pattern(3 << 20);
    for (long long declared : {static_cast<long long>(body.size()), -1LL}) {
        SCOPED_TRACE(declared);
        std::size_t offset = 0;
        OutboundRequest r = get(up, "/upload");
        r.method = "POST";
        r.body_length = declared;
        r.read_body = [&](char* data, std::size_t size) -> std::ptrdiff_t {
            const std::size_t n = std::min({size, body.size() - offset, std::size_t{7000}});
            std::memcpy(data, body.data() + offset, n);
            offset += n;
            return static_cast<std::ptrdiff_t>(n);
        };
        BrowserSide browser;
        const ExchangeResult result = client.exchange(std::move(r), browser);
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(browser.kept, "ok");
    }
    auto got = up.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(got[0].body == body);
    EXPECT_EQ(got[1].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(got[1].count("Content-Length"), 0u);
    EXPECT_TRUE(got[1].body == body);
}

TEST(OutboundClient, CancelWhileWaitingForTheHead) {
    RawUpstream up(testsupport::upstream_scripts::wait_for_close());
    OutboundClient client;
    std::atomic<bool> gone{false};
    OutboundRequest r = get(up);
    r.cancelled = [&] { return gone.load(); };
    std::thread leave([&] {
        up.wait_requests(1);
        gone = true;
    });
    BrowserSide browser;
    const ExchangeResult result = client.exchange(std::move(r), browser);
    leave.join();
    EXPECT_FALSE(result.head_delivered);
    EXPECT_EQ(result.error, "context canceled");
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(up.wait_peer_closes(1));
}

TEST(OutboundClient, AbandonedBodyClosesItsConnection) {
    const std::string big = pattern(4 << 20);
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest& req) {
        c.send(testsupport::answer("HTTP/1.1 200 OK", {}, req.request_line.find("/big") != std::string::npos ? big : "small"));
    });
    OutboundClient client;
    {
        BrowserSide browser;
        browser.fail_after = 100;  // the browser goes away with most of the body unread
        const ExchangeResult result = client.exchange(get(up, "/big"), browser);
        EXPECT_TRUE(result.head_delivered);
        EXPECT_TRUE(result.sink_failed);
        EXPECT_LT(browser.received, big.size());
    }
    EXPECT_TRUE(up.wait_peer_closes(1));
    BrowserSide browser;
    const ExchangeResult result = client.exchange(get(up, "/small"), browser);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(browser.kept, "small");
    EXPECT_EQ(up.accepts(), 2);
}

TEST(OutboundClient, InterimAnswersTrailersAndErrors) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        if (req.request_line.find("/trailers") != std::string::npos) {
            c.send("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   testsupport::chunk("abc") + "0\r\nX-Sum: 6\r\nX-More: 1\r\n\r\n");
        } else {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
            c.close();
        }
    });
    OutboundClient client;
    BrowserSide browser;
    ExchangeResult result = client.exchange(get(up, "/trailers"), browser);
    ASSERT_TRUE(browser.got_head) << result.error;
    EXPECT_EQ(browser.got_head->status, 200);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(browser.kept, "abc");
    EXPECT_EQ(result.trailers.get("X-Sum"), "6");
    EXPECT_EQ(result.trailers.get("X-More"), "1");

    BrowserSide cut;
    result = client.exchange(get(up, "/cut"), cut);
    EXPECT_TRUE(result.head_delivered);
    EXPECT_EQ(cut.kept, "short");
    EXPECT_FALSE(result.error.empty());
    EXPECT_FALSE(result.cancelled);

    OutboundRequest nowhere = get(up);
    nowhere.host = "127.0.0.1:1";
    BrowserSide none;
    result = client.exchange(std::move(nowhere), none);
    EXPECT_FALSE(result.head_delivered);
    EXPECT_FALSE(none.got_head);
    EXPECT_FALSE(result.error.empty());
}

testtool::OutboundSettings with_engines(std::size_t n) {
    testtool::OutboundSettings s;
    s.engines = n;
    return s;
}

TEST(OutboundClient, IdleLimitHoldsForThePoolThatAllEnginesShare) {
    // Twelve exchanges at once, in turn on four engines: each needs a connection of its own,
    // since no answer comes before all twelve requests have arrived.
    constexpr int at_once = 12;
    std::mutex m;
    std::condition_variable all_in;
    int arrived = 0;
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
        {
            std::unique_lock<std::mutex> hold(m);
            if (++arrived == at_once) all_in.notify_all();
            all_in.wait_for(hold, 10s, [&] { return arrived >= at_once; });
        }
        c.send(testsupport::answer("HTTP/1.1 200 OK", {}, "ok"));
    });
    OutboundClient client(with_engines(4));
    ASSERT_EQ(client.engine_count(), 4u);
    std::atomic<int> good{0};
    std::vector<std::thread> relays;
    for (int i = 0; i < at_once; ++i) {
        relays.emplace_back([&] {
            BrowserSide browser;
            const ExchangeResult result = client.exchange(get(up), browser);
            if (result.error.empty() && browser.kept == "ok") ++good;
        });
    }
    for (auto& r : relays) r.join();
    ASSERT_EQ(good.load(), at_once);
    EXPECT_EQ(up.accepts(), at_once);
    // At rest two stay open, whichever engines freed them, and serve the next relays on any
    // engine.
    ASSERT_TRUE(up.wait_peer_closes(at_once - 2));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(up.peer_closes(), at_once - 2);
    for (int i = 0; i < 8; ++i) {
        BrowserSide browser;
        ASSERT_EQ(client.exchange(get(up), browser).error, "");
    }
    EXPECT_EQ(up.accepts(), at_once);
}

TEST(OutboundClient, CancellationAndTheEndReachExchangesOnEveryEngine) {
    // Eight exchanges without a thread that waits, in turn on four engines, none answered:
    // the first four are cancelled, the client ends with the other four still open.
    constexpr int started = 8;
    RawUpstream up(testsupport::upstream_scripts::wait_for_close());
    std::mutex m;
    std::vector<ExchangeResult> results(started);
    std::vector<int> done(started, 0);
    std::vector<int> sent(started, 0);
    std::vector<std::unique_ptr<BrowserSide>> browsers;
    {
        OutboundClient client(with_engines(4));
        std::vector<std::function<void()>> cancels;
        for (int i = 0; i < started; ++i) {
            browsers.push_back(std::make_unique<BrowserSide>());
            cancels.push_back(client.start(
                get(up), client.plan(get(up), false), *browsers.back(),
                [&, i](const ExchangeResult& r) {
                    std::lock_guard<std::mutex> hold(m);
                    results[static_cast<std::size_t>(i)] = r;
                    ++done[static_cast<std::size_t>(i)];
                },
                [&, i] {
                    std::lock_guard<std::mutex> hold(m);
                    ++sent[static_cast<std::size_t>(i)];
                }));
        }
        ASSERT_TRUE(up.wait_requests(started));
        for (int i = 0; i < started / 2; ++i) cancels[static_cast<std::size_t>(i)]();
        ASSERT_TRUE(up.wait_peer_closes(started / 2));
        std::lock_guard<std::mutex> hold(m);
        for (int i = 0; i < started / 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(done[static_cast<std::size_t>(i)], 1);
            EXPECT_EQ(sent[static_cast<std::size_t>(i)], 1);
            EXPECT_TRUE(results[static_cast<std::size_t>(i)].cancelled);
            EXPECT_EQ(results[static_cast<std::size_t>(i)].error, "context canceled");
        }
    }
    EXPECT_TRUE(up.wait_peer_closes(started));
    for (int i = started / 2; i < started; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(done[static_cast<std::size_t>(i)], 1);
        EXPECT_EQ(sent[static_cast<std::size_t>(i)], 1);
        EXPECT_FALSE(results[static_cast<std::size_t>(i)].cancelled);
        EXPECT_EQ(results[static_cast<std::size_t>(i)].error, "outbound client closed");
    }
}

}  // namespace
