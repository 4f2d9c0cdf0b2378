// The client's pool of idle plain connections, on socket pairs: how many it keeps per
// destination and for how long, and which ones it never hands out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "testtool/outbound/engine/plain_pool.hpp"

namespace {

using testtool::PlainPool;
using namespace std::chrono_literals;

// A connection: the pool's end and the test server's end.
struct Pair {
    int ours = -1;
    int theirs = -1;
};

class PlainPoolTest : public ::testing::Test {
protected:
    ~PlainPoolTest() override {
        for (const Pair& p : pairs_) ::close(p.theirs);
    }
    Pair connection() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        pairs_.push_back({fds[0], fds[1]});
        return pairs_.back();
    }
    // True when the pool has closed its end (a reset when it left bytes unread).
    static bool closed_by_pool(const Pair& p) {
        char c;
        const ssize_t n = ::recv(p.theirs, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    PlainPool::Clock::time_point t0 = PlainPool::Clock::now();
    PlainPool pool{2, 90s};

private:
    std::vector<Pair> pairs_;
};

TEST_F(PlainPoolTest, SurplusBeyondTheNumberClosesAfterItsMomentOldestFirst) {
    std::vector<Pair> c;
    for (int i = 0; i < 4; ++i) {
        c.push_back(connection());
        pool.give_back("a:80", c.back().ours, t0 + std::chrono::milliseconds(i));
    }
    const Pair other = connection();
    pool.give_back("b:80", other.ours, t0);

    // Just handed back: all kept, and the next surplus one is due when its moment ends.
    const auto due = pool.trim(t0 + 3ms);
    ASSERT_TRUE(due);
    EXPECT_GT(*due, t0 + 3ms);
    for (const Pair& p : c) EXPECT_FALSE(closed_by_pool(p));

    EXPECT_FALSE(pool.trim(t0 + 1s));
    EXPECT_TRUE(closed_by_pool(c[0]));
    EXPECT_TRUE(closed_by_pool(c[1]));
    EXPECT_FALSE(closed_by_pool(c[2]));
    EXPECT_FALSE(closed_by_pool(c[3]));
    EXPECT_FALSE(closed_by_pool(other));  // another destination's number is its own

    // The most recently used first, then none.
    EXPECT_EQ(pool.take("a:80", t0 + 1s), c[3].ours);
    EXPECT_EQ(pool.take("a:80", t0 + 1s), c[2].ours);
    EXPECT_EQ(pool.take("a:80", t0 + 1s), -1);
    ::close(c[2].ours);
    ::close(c[3].ours);
}

TEST_F(PlainPoolTest, NeverHandsOutAClosedConnectionOrOneWithBytesNobodyAskedFor) {
    const Pair fine = connection();
    const Pair talked = connection();
    const Pair ended = connection();
    pool.give_back("a:80", fine.ours, t0);
    pool.give_back("a:80", talked.ours, t0);
    pool.give_back("a:80", ended.ours, t0);
    ASSERT_EQ(::send(talked.theirs, "HTTP/1.1 200 OK\r\n", 17, 0), 17);
    ::shutdown(ended.theirs, SHUT_WR);

    EXPECT_EQ(pool.take("a:80", t0), fine.ours);
    EXPECT_TRUE(closed_by_pool(ended));
    EXPECT_TRUE(closed_by_pool(talked));
    EXPECT_FALSE(closed_by_pool(fine));
    ::close(fine.ours);
}

TEST_F(PlainPoolTest, ConnectionsIdleBeyondTheLimitClose) {
    const Pair old_one = connection();
    const Pair new_one = connection();
    pool.give_back("a:80", old_one.ours, t0);
    pool.give_back("a:80", new_one.ours, t0 + 60s);
    pool.close_expired(t0 + 91s);
    EXPECT_TRUE(closed_by_pool(old_one));
    EXPECT_EQ(pool.take("a:80", t0 + 91s), new_one.ours);
    ::close(new_one.ours);
}

}  // namespace
