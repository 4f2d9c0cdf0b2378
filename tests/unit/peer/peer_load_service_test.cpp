// The load service with real sockets in a private network namespace, the agent's load
// generator as its client: nothing for a connection without the cookie of a running session
// from its own address, the caps, bytes both ways, and the end of the load with the session
// or its load time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "peer/load_service.hpp"
#include "testtool/media/media_load.hpp"
#include "tests/support/netns.hpp"
#include "wire/load_messages.hpp"

namespace {

using namespace std::chrono_literals;
namespace load = testtool::load;
namespace media = testtool::media;
using testpeer::Clock;

// The sessions the test says are running.
class FakeSessions {
public:
    void run(const testtool::rtp::Cookie& cookie, const char* ip) {
        std::lock_guard<std::mutex> hold(lock_);
        running_.insert({cookie, ip});
    }
    void end_all() {
        std::lock_guard<std::mutex> hold(lock_);
        running_.clear();
    }
    testpeer::SessionCheck check() {
        return [this](const testtool::rtp::Cookie& cookie, const platform::IpAddress& ip, Clock::time_point) {
            std::lock_guard<std::mutex> hold(lock_);
            return running_.contains({cookie, platform::ip_text(ip)});
        };
    }

private:
    std::mutex lock_;
    std::set<std::pair<testtool::rtp::Cookie, std::string>> running_;
};

// What a raw connection got: its bytes until the peer closed, and whether it closed in time.
struct Got {
    std::string bytes;
    bool closed = false;
};

class LoadService : public ::testing::Test {
protected:
    void SetUp() override { testsupport::enter_private_network(); }

    void start(testpeer::LoadSettings settings = quick()) {
        service_.emplace(settings, sessions_.check());
        const auto bound = service_->listen(*platform::parse_ip("127.0.0.1"));
        ASSERT_TRUE(bound) << bound.error();
        port_ = bound->port;
        service_->start();
    }

    static testpeer::LoadSettings quick() {
        testpeer::LoadSettings s;
        s.header_time = 500ms;
        s.check_every = 50ms;
        s.limits.opens = {.per_second = 1000, .burst = 1000, .max_sources = 100};
        s.limits.source_mbps = 100000;
        s.limits.total_mbps = 100000;
        return s;
    }

    media::LoadPlan plan(media::LoadDirection direction, int streams) const {
        media::LoadPlan p;
        p.peer = {*platform::parse_ip("127.0.0.1"), port_};
        p.cookie = cookie_;
        p.direction = direction;
        p.streams = streams;
        p.answer_time = 2000ms;
        return p;
    }

    // A connection from the source address (127.0.0.x) that writes bytes, then reads until
    // the peer closes or within.
    Got exchange(const char* source, const std::string& bytes, std::chrono::milliseconds within = 2000ms) const {
        Got got;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            ADD_FAILURE() << "connect from " << source;
            return got;
        }
        if (!bytes.empty()) {
            EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        }
        const Clock::time_point deadline = Clock::now() + within;
        char buffer[4096];
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                got.closed = true;
                break;
            }
            got.bytes.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return got;
    }

    std::string header(load::Direction d = load::Direction::down) const { return load::encode_header({d, cookie_}); }

    testpeer::LoadCounts settled_counts() const {
        // The peer counts as it moves; what is still on its way when the agent stops settles.
        testpeer::LoadCounts c = service_->counts();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(20ms);
            const testpeer::LoadCounts next = service_->counts();
            if (next == c && i > 5) break;
            c = next;
        }
        return c;
    }

    FakeSessions sessions_;
    std::optional<testpeer::LoadService> service_;
    std::uint16_t port_ = 0;
    testtool::rtp::Cookie cookie_ = [] {
        testtool::rtp::Cookie c{};
        for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(0x30 + i);
        return c;
    }();
};

TEST_F(LoadService, NothingWithoutTheCookieOfARunningSessionFromThatAddress) {
    start();
    sessions_.run(cookie_, "127.0.0.1");
    testtool::rtp::Cookie wrong = cookie_;
    wrong[0] ^= 0x80;
    const struct {
        const char* what;
        const char* source;
        std::string bytes;
    } cases[] = {
        {"no header at all (closed at the header's deadline)", "127.0.0.1", ""},
        {"half a header", "127.0.0.1", header().substr(0, 10)},
        {"not a header", "127.0.0.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"another cookie", "127.0.0.1", load::encode_header({load::Direction::down, wrong})},
        {"the cookie from another address", "127.0.0.2", header()},
    };
    for (const auto& c : cases) {
        const Got got = exchange(c.source, c.bytes);
        EXPECT_TRUE(got.closed) << c.what;
        EXPECT_EQ(got.bytes.size(), 0u) << c.what;
    }
    EXPECT_EQ(service_->counts().no_session, 5u);
    EXPECT_EQ(service_->counts().loads, 0u);

    // The session's own address gets its reply and the load.
    const Got right = exchange("127.0.0.1", header(), 300ms);
    ASSERT_GE(right.bytes.size(), load::reply_size);
    EXPECT_EQ(load::decode_reply(right.bytes.substr(0, load::reply_size)), load::Status::accepted);
    EXPECT_GT(right.bytes.size(), 100000u);

    // The agent's generator says why when it gets nothing.
    media::MediaLoad refused;
    media::LoadPlan other = plan(media::LoadDirection::up, 2);
    other.cookie = wrong;
    EXPECT_FALSE(refused.start(other));
    ASSERT_TRUE(refused.figures().error);
    EXPECT_NE(refused.figures().error->find("no running media session"), std::string::npos)
        << *refused.figures().error;
}

TEST_F(LoadService, UpAndDownMoveBytes) {
    start();
    sessions_.run(cookie_, "127.0.0.1");
    for (const auto& [direction, up, down] : {std::tuple{media::LoadDirection::both, 2, 2},
                                              std::tuple{media::LoadDirection::up, 3, 0},
                                              std::tuple{media::LoadDirection::down, 0, 1}}) {
        SCOPED_TRACE(std::string(media::load_direction_text(direction)));
        sessions_.end_all();
        cookie_[0]++;  // a session of its own each time
        sessions_.run(cookie_, "127.0.0.1");
        const testpeer::LoadCounts before = settled_counts();
        media::MediaLoad generator;
        ASSERT_TRUE(generator.start(plan(direction, up + down)));
        std::this_thread::sleep_for(500ms);
        generator.stop();
        const media::LoadFigures f = generator.figures();
        EXPECT_FALSE(f.error) << *f.error;
        EXPECT_EQ(f.streams.up, up);
        EXPECT_EQ(f.streams.down, down);
        EXPECT_NEAR(f.seconds, 0.5, 0.3);
        EXPECT_EQ(f.up_mbps.has_value(), up > 0);
        EXPECT_EQ(f.down_mbps.has_value(), down > 0);
        const testpeer::LoadCounts after = settled_counts();
        EXPECT_EQ(after.loads - before.loads, static_cast<std::uint64_t>(up + down));
        if (up > 0) {
            EXPECT_GT(*f.up_mbps, 10);
            // What the peer read is what the agent sent, less what was in flight at its stop.
            const double peer_mbps = media::mbps(after.bytes_up - before.bytes_up, f.seconds);
            EXPECT_LE(peer_mbps, *f.up_mbps * 1.05);
            EXPECT_GT(peer_mbps, *f.up_mbps * 0.5);
        }
        if (down > 0) {
            EXPECT_GT(*f.down_mbps, 10);
            EXPECT_GE(media::mbps(after.bytes_down - before.bytes_down, f.seconds), *f.down_mbps * 0.95);
        }
    }
}

TEST_F(LoadService, TheLoadEndsWithTheSessionAndWithItsLoadTime) {
    testpeer::LoadSettings s = quick();
    s.limits.session_time = 1s;
    start(s);
    sessions_.run(cookie_, "127.0.0.1");

    // The session ends: the peer stops within its check interval.
    media::MediaLoad ended;
    ASSERT_TRUE(ended.start(plan(media::LoadDirection::both, 4)));
    std::this_thread::sleep_for(200ms);
    sessions_.end_all();
    std::this_thread::sleep_for(300ms);
    const media::LoadProgress stopped = ended.progress();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ended.progress().down, stopped.down);
    EXPECT_GT(stopped.down, 0u);
    ended.stop();

    // The load time is over one second after the session's first connection.
    cookie_[0]++;
    sessions_.run(cookie_, "127.0.0.1");
    media::MediaLoad timed;
    ASSERT_TRUE(timed.start(plan(media::LoadDirection::down, 2)));
    std::this_thread::sleep_for(1300ms);
    const media::LoadProgress over = timed.progress();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(timed.progress().down, over.down);
    timed.stop();
    media::MediaLoad again;
    EXPECT_FALSE(again.start(plan(media::LoadDirection::down, 1)));
    ASSERT_TRUE(again.figures().error);
    EXPECT_NE(again.figures().error->find("load time is used up"), std::string::npos) << *again.figures().error;
}

TEST_F(LoadService, ConnectionCaps) {
    testpeer::LoadSettings s = quick();
    s.limits.connections_per_session = 3;
    s.limits.connections_per_source = 4;
    s.header_time = 2000ms;
    start(s);
    sessions_.run(cookie_, "127.0.0.1");

    // A session gets three; its fourth is told so, and the load runs on three.
    media::MediaLoad capped;
    ASSERT_TRUE(capped.start(plan(media::LoadDirection::up, 4)));
    EXPECT_EQ(capped.figures().streams.up, 3);
    ASSERT_TRUE(capped.figures().error);
    EXPECT_NE(capped.figures().error->find("1 of 4 load streams did not start"), std::string::npos)
        << *capped.figures().error;
    EXPECT_NE(capped.figures().error->find("all the load connections"), std::string::npos);
    capped.stop();

    // A source holds at most four connections at once, header or not; others are not hurt.
    std::vector<std::thread> silent;
    for (int i = 0; i < 4; ++i) {
        silent.emplace_back([this] { (void)exchange("127.0.0.3", "", 1500ms); });
    }
    std::this_thread::sleep_for(300ms);
    const Clock::time_point t = Clock::now();
    const Got fifth = exchange("127.0.0.3", header(), 1000ms);
    EXPECT_TRUE(fifth.closed);
    EXPECT_TRUE(fifth.bytes.empty());
    EXPECT_LT(Clock::now() - t, 900ms);  // at once, not at the header's deadline
    const Got elsewhere = exchange("127.0.0.4", "", 300ms);
    EXPECT_FALSE(elsewhere.closed);  // waits for its header
    for (std::thread& th : silent) th.join();
    EXPECT_EQ(service_->counts().refused, 1u);
}

TEST_F(LoadService, ByteCapsPerSourceAndInAll) {
    for (const auto& [source_mbps, total_mbps] : {std::pair{40.0, 1000.0}, std::pair{1000.0, 60.0}}) {
        SCOPED_TRACE(std::to_string(source_mbps) + " " + std::to_string(total_mbps));
        testpeer::LoadSettings s = quick();
        s.limits.source_mbps = source_mbps;
        s.limits.total_mbps = total_mbps;
        service_.reset();
        start(s);
        cookie_[0]++;
        sessions_.run(cookie_, "127.0.0.1");
        media::MediaLoad generator;
        ASSERT_TRUE(generator.start(plan(media::LoadDirection::both, 4)));
        // Past the first burst, both directions together keep to the stricter budget (the
        // peer counts a chunk before it waits for it: a chunk a stream may be ahead).
        std::this_thread::sleep_for(500ms);
        const testpeer::LoadCounts c0 = service_->counts();
        const Clock::time_point t0 = Clock::now();
        std::this_thread::sleep_for(2000ms);
        const testpeer::LoadCounts c1 = service_->counts();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        generator.stop();
        const double cap = std::min(source_mbps, total_mbps);
        const double peer_mbps = media::mbps(c1.bytes_up + c1.bytes_down - c0.bytes_up - c0.bytes_down, seconds);
        EXPECT_LE(peer_mbps, cap * 1.2);
        EXPECT_GT(peer_mbps, cap * 0.6);
        // The agent's figures, over its whole load, hold to it too, but for the first burst
        // and what sits in the peer's receive buffers.
        const media::LoadFigures f = generator.figures();
        EXPECT_LE(*f.up_mbps + *f.down_mbps, cap * 1.5);
    }
}

}  // namespace
