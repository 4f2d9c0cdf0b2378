// The HTTP server's event loops (IdleWatch) on real loopback sockets: idle connections wait
// there between requests and have their quick requests answered there, everything else by
// their threads, in order; slow requests, departing clients, many connections, answers the
// client does not read, and the loops' end.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/idle_watch.hpp"
#include "tests/support/http_client.hpp"

namespace {

using platform::http::IdleWatch;
using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::TcpConn;
using namespace std::chrono_literals;

// What the server's handlers share with the test.
struct State {
    std::atomic<int> quick{0};   // /q answered on a loop
    std::atomic<int> thread{0};  // requests answered by a connection's thread
    std::mutex lock;
    std::condition_variable changed;
    bool slow_may_end = false;
    bool slow_started = false;

    void open_slow() {
        std::lock_guard<std::mutex> hold(lock);
        slow_may_end = true;
        changed.notify_all();
    }
    bool wait_slow_started() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 10s, [this] { return slow_started; });
    }
};

// A server on 127.0.0.1:0 whose idle connections its own loops (two unless given) hold, with a router as
// the agent's: /q?x is answered "q:x", on a loop when it gets there; /slow waits until the
// test opens it; /body echoes the request body; any other path is answered with itself.
struct LoopServer {
    std::shared_ptr<State> state = std::make_shared<State>();
    std::shared_ptr<IdleWatch> watch;
    platform::http::Listener listener;
    std::uint16_t port = 0;
    std::shared_ptr<std::string> ended = std::make_shared<std::string>();
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

    explicit LoopServer(std::shared_ptr<IdleWatch> loops = std::make_shared<IdleWatch>(2)) : watch(std::move(loops)) {
        auto listened = platform::http::listen_tcp("127.0.0.1:0");
        if (!listened) ADD_FAILURE() << listened.error();
        listener = *listened;
        port = static_cast<std::uint16_t>(listener.port);
        auto q = [](ResponseWriter& w, Request& r) { w.write("q:" + r.raw_query); };
        auto other = [s = state](ResponseWriter& w, Request& r) {
            ++s->thread;
            if (r.path == "/slow") {
                std::unique_lock<std::mutex> hold(s->lock);
                s->slow_started = true;
                s->changed.notify_all();
                const bool opened = s->changed.wait_for(hold, 10s, [&] { return s->slow_may_end; });
                w.write(opened ? "slow: opened" : "slow: timed out");
            } else if (r.path == "/body") {
                std::string body;
                char buf[1000];
                for (std::ptrdiff_t n; (n = r.read_body(buf, sizeof buf)) > 0;) body.append(buf, static_cast<size_t>(n));
                w.write("body:" + body);
            } else {
                w.write(r.path);
            }
        };
        auto router = std::make_shared<platform::http::Router>();
        router->handle("/", other);
        router->handle("/q", [s = state, q](ResponseWriter& w, Request& r) {
            ++s->thread;
            q(w, r);
        }, [s = state, q](ResponseWriter& w, Request& r) {
            ++s->quick;
            q(w, r);
            return true;
        });
        auto handler = [router](ResponseWriter& w, Request& r) { router->serve(w, r); };
        auto quick = [router](ResponseWriter& w, Request& r) { return router->serve_quick(w, r); };
        std::thread([l = listener, handler, quick, w = watch, e = ended, d = done] {
            *e = platform::http::serve_watched(l, handler, quick, w);
            d->store(true);
        }).detach();
    }

    bool loops_run() const { return watch->loops() > 0; }
    // Waits for the watch to hold n connections (0 where no loop runs); false after 10 s.
    bool wait_watched(std::size_t n) const {
        if (!loops_run()) n = 0;
        for (int i = 0; i < 1000; ++i) {
            if (watch->watched() == n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n";
}

#ifdef __linux__
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}
#endif

// Sequences of requests on one connection, pipelined in one send and one at a time: the
// answers come in order, by the loop or the thread, and the connection ends where it must.
TEST(HttpServerLoops, QuickAndOtherRequestsKeepTheirOrder) {
    LoopServer server;
    struct Case {
        const char* name;
        std::vector<std::string> requests;
        std::vector<std::string> bodies;  // "" for an answer without a body
        std::vector<int> statuses;
        bool closes;
    } cases[] = {
        {"quick ones", {get("/q?1"), get("/q?2"), get("/q?3")}, {"q:1", "q:2", "q:3"}, {200, 200, 200}, false},
        {"a thread's request between quick ones", {get("/q?1"), get("/a"), get("/q?2"), get("/q?3")},
         {"q:1", "/a", "q:2", "q:3"}, {200, 200, 200, 200}, false},
        {"a body between quick ones",
         {get("/q?1"), "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", get("/q?2")},
         {"q:1", "body:abc", "q:2"}, {200, 200, 200}, false},
        {"a quick request with a body goes to the thread",
         {"POST /q?b HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nxy", get("/q?2")}, {"q:b", "q:2"},
         {200, 200}, false},
        {"HEAD", {"HEAD /q?h HTTP/1.1\r\nHost: a\r\n\r\n", get("/q?2")}, {"", "q:2"}, {200, 200}, false},
        {"Connection: close", {get("/q?1"), get("/q?2", "Connection: close\r\n")}, {"q:1", "q:2"}, {200, 200}, true},
        {"HTTP/1.0", {get("/q?1"), "GET /q?2 HTTP/1.0\r\n\r\n"}, {"q:1", "q:2"}, {200, 200}, true},
        {"HTTP/1.0 kept alive",
         {"GET /q?1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", get("/q?2")}, {"q:1", "q:2"}, {200, 200}, false},
        {"a redirect is the thread's", {get("/q?1"), get("//q?2")}, {"q:1", ""}, {200, 301}, false},
        {"a broken request after a quick one", {get("/q?1"), "GET /q HTTP/1.1\r\n\r\n"},
         {"q:1", "400 Bad Request: missing required Host header"}, {200, 400}, true},
    };
    for (const bool pipelined : {true, false}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + (pipelined ? ", pipelined" : ", one at a time"));
            TcpConn c(server.port);
            std::string all;
            for (const auto& r : tc.requests) all += r;
            if (pipelined) {
                ASSERT_TRUE(c.send(all));
            }
            for (std::size_t i = 0; i < tc.requests.size(); ++i) {
                if (!pipelined) {
                    ASSERT_TRUE(c.send(tc.requests[i]));
                }
                const bool head = tc.requests[i].rfind("HEAD", 0) == 0;
                auto r = c.read_response(10s, head);
                ASSERT_TRUE(r) << "answer " << i;
                EXPECT_EQ(r->status, tc.statuses[i]) << "answer " << i;
                if (tc.statuses[i] == 200) {
                    EXPECT_EQ(r->body, tc.bodies[i]) << "answer " << i;
                }
                if (tc.statuses[i] == 400) {
                    EXPECT_EQ(r->body, tc.bodies[i]) << "answer " << i;
                }
                if (head) {
                    EXPECT_EQ(r->header("Content-Length"), "3");  // of "q:h"
                }
            }
            EXPECT_EQ(c.wait_closed(tc.closes ? 5s : 100ms), tc.closes);
        }
    }
    if (server.loops_run()) {
        EXPECT_GT(server.state->quick.load(), 0);
    }
}

// A slow request holds its own connection only: other connections are answered meanwhile,
// by the loop and by their threads, and its own connection goes back to the loop afterwards.
TEST(HttpServerLoops, ASlowRequestHoldsOnlyItsOwnConnection) {
    LoopServer server;
    TcpConn a(server.port);
    TcpConn b(server.port);
    for (const char* q : {"/q?a1", "/q?a2"}) {
        ASSERT_TRUE(a.send(get(q)));
        ASSERT_TRUE(a.read_response());
    }
    ASSERT_TRUE(a.send(get("/slow")));
    ASSERT_TRUE(server.state->wait_slow_started());
    ASSERT_TRUE(b.send(get("/q?b1") + get("/b2")));
    auto b1 = b.read_response();
    auto b2 = b.read_response();
    ASSERT_TRUE(b1 && b2);
    EXPECT_EQ(b1->body, "q:b1");
    EXPECT_EQ(b2->body, "/b2");
    // a's next request waits behind its slow one.
    ASSERT_TRUE(a.send(get("/q?a3")));
    EXPECT_EQ(a.read_some(100ms), "");
    server.state->open_slow();
    auto slow = a.read_response();
    auto a3 = a.read_response();
    ASSERT_TRUE(slow && a3);
    EXPECT_EQ(slow->body, "slow: opened");
    EXPECT_EQ(a3->body, "q:a3");
    ASSERT_TRUE(server.wait_watched(2));
    const int quick_before = server.state->quick.load();
    ASSERT_TRUE(a.send(get("/q?a4")));
    auto a4 = a.read_response();
    ASSERT_TRUE(a4);
    EXPECT_EQ(a4->body, "q:a4");
    if (server.loops_run()) {
        EXPECT_EQ(server.state->quick.load(), quick_before + 1);
    }
}

// Clients that leave while their connections wait in the loops (at once, inside a request
// head, by a reset) are forgotten there, and their connections end.
TEST(HttpServerLoops, DepartedClientsAreForgotten) {
    LoopServer server;
#ifdef __linux__
    const std::size_t descriptors = open_descriptors();
#endif
    constexpr int n = 48;
    std::vector<TcpConn> conns;
    for (int i = 0; i < n; ++i) {
        conns.emplace_back(server.port);
        ASSERT_TRUE(conns.back().send(get("/q?" + std::to_string(i))));
        auto r = conns.back().read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "q:" + std::to_string(i));
    }
    ASSERT_TRUE(server.wait_watched(n));
    for (int i = 0; i < n; ++i) {
        switch (i % 3) {
            case 0:
                break;
            case 1:
                ASSERT_TRUE(conns[i].send("GET /q?half HTTP/1.1\r\nHo"));
                break;
            case 2: {
                const linger reset{1, 0};
                ::setsockopt(conns[i].fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                break;
            }
        }
        conns[i].close();
    }
    EXPECT_TRUE(server.wait_watched(0));
#ifdef __linux__
    bool back = false;
    for (int i = 0; i < 500 && !back; ++i) {
        back = open_descriptors() <= descriptors;
        if (!back) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(back) << open_descriptors() << " descriptors open, " << descriptors << " before";
#endif
    TcpConn after(server.port);
    ASSERT_TRUE(after.send(get("/q?after")));
    auto r = after.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "q:after");
}

// A thousand connections at once: every answer reaches its own connection, in rounds one by
// one, all sent before any is read, and mixed with the threads' requests.
TEST(HttpServerLoops, AThousandConnections) {
    std::size_t n = 1000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * n + 64) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * n + 64);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::getrlimit(RLIMIT_NOFILE, &files);
    n = std::min<std::size_t>(n, (files.rlim_cur - 64) / 2);
    LoopServer server;
    std::vector<TcpConn> conns;
    conns.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        conns.emplace_back(server.port);
        ASSERT_TRUE(conns.back().connected()) << i;
    }
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(conns[i].send(get("/q?one" + std::to_string(i))));
        auto r = conns[i].read_response();
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->body, "q:one" + std::to_string(i));
    }
    EXPECT_TRUE(server.wait_watched(n));
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::string id = std::to_string(round) + "-" + std::to_string(i);
            const bool by_thread = round == 1 && i % 10 == 0;
            ASSERT_TRUE(conns[i].send(get(by_thread ? "/t" + id : "/q?" + id)));
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::string id = std::to_string(round) + "-" + std::to_string(i);
            const bool by_thread = round == 1 && i % 10 == 0;
            auto r = conns[i].read_response();
            ASSERT_TRUE(r) << id;
            ASSERT_EQ(r->body, by_thread ? "/t" + id : "q:" + id);
        }
    }
    EXPECT_TRUE(server.wait_watched(n));
}

// Quick answers that the client does not read fill the connection: the rest waits for the
// client, and every answer arrives whole and in order once it reads.
TEST(HttpServerLoops, UnreadAnswersWaitForTheClient) {
    LoopServer server;
    TcpConn c(server.port);
    const int small = 65536;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    constexpr int n = 40000;
    std::thread sender([&c] {
        std::string batch;
        for (int i = 0; i < n; ++i) {
            batch += get("/q?" + std::to_string(i));
            if (batch.size() > 60000 || i == n - 1) {
                if (!c.send(batch)) return;
                batch.clear();
            }
        }
    });
    std::this_thread::sleep_for(300ms);  // the answers pile up meanwhile
    int in_order = 0;
    for (int i = 0; i < n; ++i) {
        auto r = c.read_response();
        if (!r || r->body != "q:" + std::to_string(i)) break;
        ++in_order;
    }
    sender.join();
    EXPECT_EQ(in_order, n);
    ASSERT_TRUE(c.send(get("/after")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/after");
}

// Once the loops stop, the connections they held go back to their threads and are served
// there, and so are new ones; the end of serving stops its loops too.
TEST(HttpServerLoops, StoppedLoopsLeaveConnectionsToTheirThreads) {
    LoopServer server;
    std::vector<TcpConn> conns;
    for (int i = 0; i < 20; ++i) {
        conns.emplace_back(server.port);
        ASSERT_TRUE(conns.back().send(get("/q?" + std::to_string(i))));
        ASSERT_TRUE(conns.back().read_response());
    }
    ASSERT_TRUE(server.wait_watched(20));
    server.watch->stop();
    EXPECT_EQ(server.watch->watched(), 0u);
    const int quick_before = server.state->quick.load();
    conns.emplace_back(server.port);
    for (std::size_t i = 0; i < conns.size(); ++i) {
        ASSERT_TRUE(conns[i].send(get("/q?again") + get("/x")));
        auto q = conns[i].read_response();
        auto x = conns[i].read_response();
        ASSERT_TRUE(q && x) << i;
        EXPECT_EQ(q->body, "q:again");
        EXPECT_EQ(x->body, "/x");
    }
    EXPECT_EQ(server.state->quick.load(), quick_before);
    EXPECT_EQ(server.watch->watched(), 0u);

#ifdef __linux__
    // The end of serving: a listener shut down ends the accept loop.
    LoopServer ending;
    TcpConn kept(ending.port);
    ASSERT_TRUE(kept.send(get("/q?1")));
    ASSERT_TRUE(kept.read_response());
    ASSERT_TRUE(ending.wait_watched(1));
    ::shutdown(ending.listener.fd, SHUT_RDWR);
    for (int i = 0; i < 500 && !ending.done->load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ending.done->load());
    EXPECT_EQ(ending.ended->rfind("accept tcp 127.0.0.1:0: accept4: ", 0), 0u) << *ending.ended;
    EXPECT_EQ(ending.watch->watched(), 0u);
    ASSERT_TRUE(kept.send(get("/q?2")));
    auto r = kept.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "q:2");
#endif
}

// Loops join the set and leave it while connections wait and send, both between rounds and
// all along from another thread: every connection is watched again after each round and
// every answer arrives, in order, from a loop or the thread.
TEST(HttpServerLoops, LoopsJoiningAndLeavingLoseNoConnection) {
    LoopServer server(std::make_shared<IdleWatch>(1, 4));
    const bool loops_run = server.loops_run();
    if (loops_run) {
        ASSERT_EQ(server.watch->loops(), 1u);  // the others start when the set grows
    }
    constexpr std::size_t n = 40;
    std::vector<TcpConn> conns;
    for (std::size_t i = 0; i < n; ++i) {
        conns.emplace_back(server.port);
        ASSERT_TRUE(conns.back().send(get("/q?first")));
        ASSERT_TRUE(conns.back().read_response());
    }
    ASSERT_TRUE(server.wait_watched(n));
    std::atomic<bool> stop{false};
    std::thread sizing([&] {
        for (std::size_t k = 0; !stop.load(); ++k) {
            server.watch->set_active(k % 5);  // 0 counts as 1
            std::this_thread::sleep_for(1ms);
        }
    });
    const std::size_t sets[] = {4, 1, 3, 2, 4, 1};
    for (std::size_t round = 0; round < std::size(sets); ++round) {
        server.watch->set_active(sets[round]);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string id = std::to_string(round) + "-" + std::to_string(i);
            ASSERT_TRUE(conns[i].send(get("/q?" + id) + get("/t" + id) + get("/q?" + id + "b")));
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::string id = std::to_string(round) + "-" + std::to_string(i);
            for (const std::string& want : {"q:" + id, "/t" + id, "q:" + id + "b"}) {
                auto r = conns[i].read_response();
                ASSERT_TRUE(r) << want;
                ASSERT_EQ(r->body, want);
            }
        }
        ASSERT_TRUE(server.wait_watched(n)) << round;
        EXPECT_EQ(server.watch->loops(), loops_run ? 4u : 0u);
        EXPECT_GE(server.watch->active(), loops_run ? 1u : 0u);
        EXPECT_LE(server.watch->active(), 4u);
    }
    stop.store(true);
    sizing.join();
    // Quick requests one at a time after the set settles: still answered on the loops.
    server.watch->set_active(2);
    const int quick_before = server.state->quick.load();
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(conns[i].send(get("/q?last")));
        auto r = conns[i].read_response();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, "q:last");
    }
    ASSERT_TRUE(server.wait_watched(n));
    if (loops_run) {
        EXPECT_GT(server.state->quick.load(), quick_before);
    }
}

}  // namespace
