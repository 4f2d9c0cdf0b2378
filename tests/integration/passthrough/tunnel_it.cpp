// Protocol switches through the real agent: WebSocket between a real client and a real echo
// server, scripted test servers that grant, refuse or ignore a switch, and a tunnel under
// load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/relay_test.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/raw_upstream.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/ws_echo.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::chunk;
using testsupport::get_request;
using testsupport::http_exchange;
using testsupport::open_descriptors;
using testsupport::peak_rss_kib;
using testsupport::RawUpstream;
using testsupport::ReceivedRequest;
using testsupport::TcpConn;
using testsupport::UpstreamConn;

const std::string upgrade_request =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";

class Tunnel : public testsupport::RelayTest {
protected:
    void expect_ping_works() {
        auto ping = http_exchange(get_request("/ping"));
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->body, "pong\n");
    }
};

// Reads from the connection until the text has arrived or the time is up.
std::string read_until(TcpConn& c, std::string seen, const std::string& text,
                       std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::string got = c.read_some(100ms);
        if (got.empty() && !c.connected()) break;
        seen += got;
    }
    return seen;
}

// Reads from a socket until the text has arrived, the peer closed, or the time is up.
std::string recv_until(int fd, std::string seen, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen;
}

// True when the peer closes the socket within the time.
bool peer_closes(int fd, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

// A test server for one connection that keeps what arrives after the request head: it reads
// the head, sends the answer, and leaves the socket to the test.
class SwitchingUpstream {
public:
    explicit SwitchingUpstream(std::string answer) : answer_(std::move(answer)) {
        const testsupport::LoopbackListener l = testsupport::listen_loopback(4);
        listen_fd_ = l.fd;
        port_ = l.port;
    }
    ~SwitchingUpstream() {
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Accepts the connection and reads the request head: the head, and the bytes that
    // arrived after it in the meantime in `after`.
    std::string take_request(std::string& after) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return {};
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        const std::string seen = recv_until(fd_, {}, "\r\n\r\n");
        const std::size_t end = seen.find("\r\n\r\n");
        if (end == std::string::npos) return {};
        after = seen.substr(end + 4);
        ::send(fd_, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        return seen.substr(0, end + 4);
    }
    int fd() const { return fd_; }

private:
    std::string answer_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The number once it has stayed the same for 200 ms (connections of earlier requests closed).
std::size_t settled_descriptors(pid_t pid) {
    std::size_t last = open_descriptors(pid);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(200ms);
        const std::size_t now = open_descriptors(pid);
        if (now == last) break;
        last = now;
    }
    return last;
}

TEST_F(Tunnel, WebSocketMessagesEchoThroughTheAgent) {
    testsupport::WsEchoServer echo;
    ASSERT_NE(echo.port(), 0);
    start(echo.url());
    testsupport::WsClient ws;
    ASSERT_TRUE(ws.connect(8000, "/echo?room=1")) << ws.error();
    EXPECT_EQ(ws.handshake_status(), 101);
    EXPECT_EQ(ws.handshake_header("Upgrade"), "websocket");

    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    struct Case {
        const char* name;
        std::string data;
        bool binary;
    } cases[] = {
        {"text", "hello, tunnel", false},
        {"binary, every byte value", all_bytes, true},
        {"binary, 1 MiB", std::string(1u << 20, '\x5a'), true},
        {"empty text", "", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(ws.send(tc.data, tc.binary)) << ws.error();
        auto back = ws.receive();
        ASSERT_TRUE(back) << ws.error();
        EXPECT_EQ(back->binary, tc.binary);
        EXPECT_TRUE(back->data == tc.data);
    }
    ws.close();

    // The echo server saw the browser's Host and target, the switch headers and the forwarded
    // address.
    const auto handshakes = echo.handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    const std::string& h = handshakes[0];
    EXPECT_EQ(h.rfind("GET /echo?room=1 HTTP/1.1\r\n", 0), 0u) << h;
    for (const char* line : {"Host: 127.0.0.1:8000\r\n", "Connection: Upgrade\r\n", "Upgrade: websocket\r\n",
                             "X-Forwarded-For: 127.0.0.1\r\n", "Sec-WebSocket-Version: 13\r\n"}) {
        EXPECT_NE(h.find(line), std::string::npos) << line << " in\n" << h;
    }
    expect_ping_works();
    EXPECT_TRUE(settled_relay_log(0).empty());
}

TEST_F(Tunnel, GrantInOtherLetterCaseOpensATunnelThatClosesWithTheBrowser) {
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\nX-Extra: 1\r\n\r\n";
    SwitchingUpstream up(answer + "sent with the answer");
    start(up.url());
    TcpConn browser(8000);
    // Bytes right behind the request head, before any answer.
    ASSERT_TRUE(browser.send(upgrade_request + "pipelined"));

    std::string after;
    const std::string head = up.take_request(after);
    EXPECT_NE(head.find("\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"), std::string::npos) << head;
    EXPECT_EQ(recv_until(up.fd(), after, "pipelined"), "pipelined");

    // The answer reaches the browser as the test server wrote it, switch headers included,
    // followed by what came with it.
    const std::string expected = answer + "sent with the answer";
    EXPECT_EQ(read_until(browser, {}, expected), expected);

    ASSERT_TRUE(browser.send("to the server"));
    EXPECT_EQ(recv_until(up.fd(), {}, "to the server"), "to the server");
    ASSERT_EQ(::send(up.fd(), "to the browser", 14, MSG_NOSIGNAL), 14);
    EXPECT_EQ(read_until(browser, {}, "to the browser"), "to the browser");

    browser.close();
    EXPECT_TRUE(peer_closes(up.fd()));
    expect_ping_works();
    EXPECT_TRUE(settled_relay_log(0).empty());
}

TEST_F(Tunnel, BrowserVanishingWhileTheTestServerStallsClosesBothSides) {
    SwitchingUpstream up("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    start(up.url());
    {
        // A first tunnel, opened and closed: what the agent keeps for the life of the process
        // (the outbound client's threads) is open before the count.
        TcpConn first(8000);
        ASSERT_TRUE(first.send(upgrade_request));
        std::string ignored;
        ASSERT_FALSE(up.take_request(ignored).empty());
        ASSERT_NE(read_until(first, {}, "\r\n\r\n").find("101"), std::string::npos);
        first.close();
        ASSERT_TRUE(peer_closes(up.fd()));
    }
    const std::size_t idle_descriptors = settled_descriptors(agent_->pid());
    TcpConn browser(8000);
    ASSERT_TRUE(browser.send(upgrade_request));
    std::string after;
    ASSERT_FALSE(up.take_request(after).empty());
    ASSERT_NE(read_until(browser, {}, "\r\n\r\n").find("101"), std::string::npos);
    // The test server neither reads nor writes: the agent ends up waiting on it both ways.
    const std::string block(65536, 'x');
    for (int i = 0; i < 1024 && ::send(browser.fd(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0; ++i) {
    }
    std::this_thread::sleep_for(200ms);
    // The browser vanishes with a reset; nothing more can arrive from it.
    const linger reset{1, 0};
    ::setsockopt(browser.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    browser.close();
    // The agent lets go of both connections without the test server's help...
    std::size_t open_now = 0;
    for (int i = 0; i < 500 && (open_now = open_descriptors(agent_->pid())) != idle_descriptors; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(open_now, idle_descriptors);
    // ...and the test server then finds its connection closed.
    EXPECT_TRUE(peer_closes(up.fd()));
    EXPECT_TRUE(settled_relay_log(0).empty());
}

TEST_F(Tunnel, TestServerClosingEndsTheTunnel) {
    SwitchingUpstream up("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    start(up.url());
    TcpConn browser(8000);
    ASSERT_TRUE(browser.send(upgrade_request));
    std::string after;
    ASSERT_FALSE(up.take_request(after).empty());
    ASSERT_NE(read_until(browser, {}, "\r\n\r\n").find("101"), std::string::npos);
    ASSERT_EQ(::send(up.fd(), "last words", 10, MSG_NOSIGNAL), 10);
    ::shutdown(up.fd(), SHUT_RDWR);
    EXPECT_EQ(read_until(browser, {}, "last words"), "last words");
    EXPECT_TRUE(browser.wait_closed());
    EXPECT_TRUE(settled_relay_log(0).empty());
}

TEST_F(Tunnel, RefusedSwitchesGive502AndOneLogLine) {
    RawUpstream up([](UpstreamConn& c, const ReceivedRequest& req) {
        // The path names the answer's switch headers.
        const std::string path = req.request_line.substr(4, req.request_line.rfind(' ') - 4);
        std::string headers;
        if (path == "/h2c") headers = "Connection: Upgrade\r\nUpgrade: h2c\r\n";
        if (path == "/del") headers = "Connection: Upgrade\r\nUpgrade: web\x7Fsocket\r\n";
        if (path == "/us") headers = "Connection: Upgrade\r\nUpgrade: web\x1Fsocket\r\n";
        if (path == "/ws") headers = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
        c.send("HTTP/1.1 101 Switching Protocols\r\n" + headers + "\r\n");
        c.close();
    });
    start(up.url());
    const std::vector<std::string> switch_lines = {"Connection: Upgrade", "Upgrade: websocket"};
    struct Case {
        const char* name;
        std::string request;
        std::string error;
    } cases[] = {
        {"another protocol granted", get_request("/h2c", switch_lines),
         "backend tried to switch protocol \"h2c\" when \"websocket\" was requested"},
        {"granted protocol with 0x7F", get_request("/del", switch_lines),
         "backend tried to switch to invalid protocol \"web\\x7fsocket\""},
        {"granted protocol with 0x1F", get_request("/us", switch_lines),
         "backend tried to switch to invalid protocol \"web\\x1fsocket\""},
        {"101 without switch headers to a switch request", get_request("/none", switch_lines),
         "backend tried to switch protocol \"\" when \"websocket\" was requested"},
        {"switch granted where none was requested", get_request("/ws"),
         "backend tried to switch protocol \"websocket\" when \"\" was requested"},
        {"101 without switch headers to a plain request", get_request("/none"),
         "internal error: 101 switching protocols response with non-writable body"},
    };
    std::size_t lines = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = http_exchange(tc.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502);
        EXPECT_EQ(r->body, "");
        const auto log = settled_relay_log(++lines);
        ASSERT_EQ(log.size(), lines);
        EXPECT_EQ(log.back(), "http: proxy error: " + tc.error);
    }
}

TEST_F(Tunnel, AnswersOtherThan101AreRelayed) {
    // "hello" in gzip.
    const std::string gzip_hello("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest& req) {
        const std::string& line = req.request_line;
        if (line.find("/length") != std::string::npos) {
            c.send("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nnot allowed");
        } else if (line.find("/chunked") != std::string::npos) {
            c.send("HTTP/1.1 426 Upgrade Required\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   chunk("abc") + chunk("def") + "0\r\nX-Sum: 6\r\n\r\n");
        } else if (line.find("/gzip") != std::string::npos) {
            c.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\n\r\n" + gzip_hello);
        } else {
            c.send("HTTP/1.1 403 Forbidden\r\n\r\nuntil the end");
        }
        c.close();
    });
    start(up.url());
    const std::vector<std::string> switch_lines = {"Connection: Upgrade", "Upgrade: websocket"};
    struct Case {
        const char* path;
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> trailers;
    } cases[] = {
        {"/length", 400, "not allowed", {}},
        {"/chunked", 426, "abcdef", {{"X-Sum", "6"}}},
        {"/close", 403, "until the end", {}},
        {"/gzip", 200, "hello", {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        auto r = http_exchange(get_request(tc.path, switch_lines));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, tc.status);
        EXPECT_EQ(r->body, tc.body);
        EXPECT_EQ(r->trailers, tc.trailers);
        EXPECT_EQ(r->count("Upgrade"), 0u);
        EXPECT_EQ(r->count("Content-Encoding"), 0u);
    }
    // What the test server received for a switch request, byte for byte.
    ASSERT_TRUE(up.wait_requests(1));
    EXPECT_EQ(up.requests()[0].raw,
              "GET /length HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "X-Forwarded-For: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_TRUE(settled_relay_log(0).empty());
}

TEST_F(Tunnel, RequestBodyOfASwitchRequestIsSent) {
    RawUpstream up(testsupport::upstream_scripts::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    start(up.url());
    auto r = http_exchange("POST /up HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: Upgrade, close\r\n"
                           "Upgrade: x-custom\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           chunk("body ") + chunk("bytes") + "0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    ASSERT_TRUE(up.wait_requests(1));
    const ReceivedRequest got = up.requests()[0];
    EXPECT_EQ(got.body, "body bytes");
    EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(got.header("Upgrade"), "x-custom");
}

TEST_F(Tunnel, UnreachableTestServerGives502AndOneLogLine) {
    start("http://127.0.0.1:" + std::to_string(testsupport::free_tcp_port()));
    auto r = http_exchange(upgrade_request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, "");
    const auto log = settled_relay_log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("http: proxy error: ", 0), 0u);
    EXPECT_GT(log[0].size(), std::string("http: proxy error: ").size());
}

TEST_F(Tunnel, BrowserLeavingBeforeTheAnswerAbandonsTheExchange) {
    RawUpstream up(testsupport::upstream_scripts::wait_for_close());
    start(up.url());
    {
        TcpConn browser(8000);
        ASSERT_TRUE(browser.send(upgrade_request));
        ASSERT_TRUE(up.wait_requests(1));
    }
    EXPECT_TRUE(up.wait_peer_closes(1));
    const auto log = settled_relay_log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "http: proxy error: context canceled");
}

// Both directions carry 100 MiB at once; every byte is checked against the pattern and the
// agent's memory stays flat.
TEST_F(Tunnel, CarriesLargeStreamsBothWaysAtOnce) {
    constexpr std::size_t total = 100u << 20;
    // The byte at offset i of the stream that seed names.
    auto pattern = [](std::size_t i, unsigned seed) {
        return static_cast<char>((i * 131 + (i >> 12) + seed) & 0xff);
    };
    // Sends the stream and, at the same time, checks the one that arrives; mismatching bytes.
    auto pump = [&](int fd, unsigned send_seed, unsigned receive_seed, std::size_t& received) {
        std::thread sender([&, fd] {
            std::string block(65536, '\0');
            for (std::size_t sent = 0; sent < total; sent += block.size()) {
                for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern(sent + i, send_seed);
                for (std::size_t off = 0; off < block.size();) {
                    const ssize_t n = ::send(fd, block.data() + off, block.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    off += static_cast<std::size_t>(n);
                }
            }
        });
        std::size_t mismatches = 0;
        received = 0;
        std::vector<char> buf(65536);
        while (received < total) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) break;
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[static_cast<std::size_t>(i)] != pattern(received + static_cast<std::size_t>(i), receive_seed)) {
                    ++mismatches;
                }
            }
            received += static_cast<std::size_t>(n);
        }
        sender.join();
        return mismatches;
    };

    std::size_t upstream_received = 0;
    std::size_t upstream_mismatches = 0;
    testsupport::Gate upstream_done;
    RawUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
        c.send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: bulk\r\n\r\n");
        upstream_mismatches = pump(c.fd(), 2, 1, upstream_received);
        upstream_done.open();
    });
    start(up.url());
    expect_ping_works();
    const long before = peak_rss_kib(agent_->pid());
    ASSERT_GT(before, 0);

    TcpConn browser(8000);
    ASSERT_TRUE(browser.send("GET /bulk HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: Upgrade\r\nUpgrade: bulk\r\n\r\n"));
    // The answer's head, byte by byte, so that nothing of the stream is read with it.
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(browser.fd(), &ch, 1, 0) == 1) head += ch;
    ASSERT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    std::size_t browser_received = 0;
    const std::size_t browser_mismatches = pump(browser.fd(), 1, 2, browser_received);
    // Closing earlier could cut off what the agent still holds for the test server.
    ASSERT_TRUE(upstream_done.wait(60s));
    browser.close();
    ASSERT_TRUE(up.wait_peer_closes(1, 30s));

    EXPECT_EQ(browser_received, total);
    EXPECT_EQ(browser_mismatches, 0u);
    EXPECT_EQ(upstream_received, total);
    EXPECT_EQ(upstream_mismatches, 0u);
    const long after = peak_rss_kib(agent_->pid());
    EXPECT_LT(after - before, 16 * 1024) << "peak RSS grew from " << before << " to " << after << " KiB";
    expect_ping_works();
    EXPECT_TRUE(settled_relay_log(0).empty());
}

// nginx speaks TLS and HTTP/2 in front of the echo server; the switch request still goes
// over HTTP/1.1, while a plain request takes HTTP/2.
TEST_F(Tunnel, WebSocketThroughNginxWithTlsAndHttp2) {
    testsupport::TestCa ca;
    ASSERT_TRUE(ca.ok()) << ca.error();
    ASSERT_TRUE(testsupport::trust_ca(ca));
    testsupport::WsEchoServer echo;
    char dir[] = "/tmp/testtool-tunnel-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string root = dir;
    std::ofstream(root + "/index.txt") << "plain\n";
    std::filesystem::permissions(root, std::filesystem::perms::all);
    {
        testsupport::Nginx nginx(testsupport::NginxOptions{
            root,
            "location /echo { proxy_pass http://127.0.0.1:" + std::to_string(echo.port()) +
                "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
                " proxy_set_header Connection \"upgrade\"; }",
            "", ca.server_cert(), ca.server_key()});
        ASSERT_TRUE(nginx.started()) << nginx.error_log();
        start(nginx.url("", "localhost"));

        auto plain = http_exchange(get_request("/index.txt"));
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->body, "plain\n");

        testsupport::WsClient ws;
        ASSERT_TRUE(ws.connect(8000, "/echo")) << ws.error();
        std::string large(4u << 20, '\0');
        for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 16));
        const std::pair<std::string, bool> messages[] = {
            {"over TLS", false}, {std::string("\0\x01\xfe\xff", 4), true}, {large, true}};
        for (const auto& [data, binary] : messages) {
            ASSERT_TRUE(ws.send(data, binary)) << ws.error();
            auto back = ws.receive();
            ASSERT_TRUE(back) << ws.error();
            EXPECT_TRUE(back->data == data) << "message of " << data.size() << " bytes";
            EXPECT_EQ(back->binary, binary);
        }
        ws.close();

        // nginx logs the switch request when its connection ends.
        auto entries = nginx.access_entries();
        for (int i = 0; i < 250 && entries.size() < 2; ++i) {
            std::this_thread::sleep_for(20ms);
            entries = nginx.access_entries();
        }
        ASSERT_EQ(entries.size(), 2u) << nginx.error_log();
        EXPECT_EQ(entries[0].request, "GET /index.txt HTTP/2.0");
        EXPECT_EQ(entries[1].request, "GET /echo HTTP/1.1");
        EXPECT_EQ(entries[1].status, 101);
        EXPECT_EQ(entries[1].protocol, "HTTP/1.1");
        EXPECT_EQ(entries[1].server_name, "localhost");
        EXPECT_EQ(entries[1].host, "127.0.0.1:8000");
        EXPECT_TRUE(settled_relay_log(0).empty()) << agent_->stderr_text();
    }
    std::filesystem::remove_all(root);
}

}  // namespace
