// Waiting on many sockets at once: which of them can be read, and nothing at the timeout.
#include "platform/socket_wait.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <vector>

namespace {

TEST(WaitAnyReadable, NamesTheSocketsThatCanBeReadAndNoneAtTheTimeout) {
    std::array<std::array<int, 2>, 3> pairs{};
    for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, p.data()), 0);
    const std::vector<platform::net::socket_handle> readers = {pairs[0][0], pairs[1][0], pairs[2][0]};

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::net::wait_any_readable(readers, 50).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(45));

    ASSERT_EQ(::write(pairs[2][1], "x", 1), 1);
    ASSERT_EQ(::write(pairs[0][1], "y", 1), 1);
    EXPECT_EQ(platform::net::wait_any_readable(readers, 1000), (std::vector<std::size_t>{0, 2}));
    EXPECT_TRUE(platform::net::wait_any_readable({}, 0).empty());

    for (auto& p : pairs) {
        ::close(p[0]);
        ::close(p[1]);
    }
}

}  // namespace
