// The server's connection threads: thousands that end at once (a connection closed as soon
// as it is accepted) all run to their end and are joined. Under Wine this runs on the
// Windows thread library, where detaching such threads hangs or crashes a later one.
#include "platform/connection_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(ConnectionThreads, ThreadsThatEndAtOnceAllRunAndAreJoined) {
    constexpr int count = 5000;
    std::atomic<int> ran{0};
    platform::http::ConnectionThreads threads;
    for (int i = 0; i < count; ++i) {
        threads.start([&ran] {
            // A thread-local object with a destructor, like the server's date cache.
            thread_local std::string seen;
            seen += 'x';
            ran.fetch_add(1);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((threads.size() > 0 || ran.load() < count) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        threads.reap();
    }
    EXPECT_EQ(threads.size(), 0u);
    EXPECT_EQ(ran.load(), count);
}

TEST(ConnectionThreads, RunningThreadsAreKeptUntilTheyEnd) {
    std::atomic<bool> release{false};
    platform::http::ConnectionThreads threads;
    threads.start([&release] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    threads.reap();
    EXPECT_EQ(threads.size(), 1u);
    release.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (threads.size() > 0 && std::chrono::steady_clock::now() < deadline) threads.reap();
    EXPECT_EQ(threads.size(), 0u);
}

}  // namespace
