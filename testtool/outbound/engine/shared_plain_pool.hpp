#pragma once
// The plain connection pool shared by all the client's engines: the same pool behind a lock,
// so that a connection freed on one engine serves a request on another and the idle limits
// hold for the client as a whole.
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

    platform::net::socket_handle take(const std::string& destination, Clock::time_point now) {
        std::lock_guard<std::mutex> hold(lock_);
        return pool_.take(destination, now);
    }
    void give_back(const std::string& destination, platform::net::socket_handle s, Clock::time_point now) {
        std::lock_guard<std::mutex> hold(lock_);
        pool_.give_back(destination, s, now);
    }
    std::optional<Clock::time_point> trim(Clock::time_point now) {
        std::lock_guard<std::mutex> hold(lock_);
        return pool_.trim(now);
    }
    void close_expired(Clock::time_point now) {
        std::lock_guard<std::mutex> hold(lock_);
        pool_.close_expired(now);
    }
    void close_all() {
        std::lock_guard<std::mutex> hold(lock_);
        pool_.close_all();
    }

private:
    std::mutex lock_;
    PlainPool pool_;
};

}  // namespace testtool
