#pragma once
// The plain connection pool shared by all the client's engines: the same pool behind a lock,
// so that a connection freed on one engine serves a request on another and the idle limits
// hold for the client as a whole. The lock is held for the list alone: a connection is
// looked at outside it, and an engine that finds nothing beyond the number to trim does
// not take it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "testtool/outbound/engine/plain_pool.hpp"

namespace testtool {

class SharedPlainPool {
public:
    using Clock = PlainPool::Clock;

    SharedPlainPool(std::size_t per_destination, std::chrono::seconds max_idle)
        : pool_(per_destination, max_idle) {}

    platform::net::socket_handle take(const std::string& destination, Clock::time_point now);
    void give_back(const std::string& destination, platform::net::socket_handle s, Clock::time_point now);
    std::optional<Clock::time_point> trim(Clock::time_point now);
    void close_expired(Clock::time_point now);
    void close_all();

private:
    void counted() { idle_.store(pool_.idle(), std::memory_order_relaxed); }

    std::mutex lock_;
    PlainPool pool_;
    std::atomic<std::size_t> idle_{0};  // pool_.idle(), for a look without the lock
};

}  // namespace testtool
