#include "testtool/outbound/engine/shared_plain_pool.hpp"

#include "platform/socket_nonblocking.hpp"

namespace testtool {

namespace net = platform::net;

net::socket_handle SharedPlainPool::take(const std::string& destination, Clock::time_point now) {
    for (;;) {
        net::socket_handle s = net::no_socket;
        {
            std::lock_guard<std::mutex> hold(lock_);
            s = pool_.take_unchecked(destination, now);
            counted();
        }
        if (s == net::no_socket || PlainPool::usable(s)) return s;
        net::close_connection(s);
    }
}

void SharedPlainPool::give_back(const std::string& destination, net::socket_handle s, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    pool_.give_back(destination, s, now);
    counted();
}

std::optional<SharedPlainPool::Clock::time_point> SharedPlainPool::trim(Clock::time_point now) {
    // At most the number of one destination idle: nothing is beyond any destination's number.
    if (idle_.load(std::memory_order_relaxed) <= pool_.per_destination()) return std::nullopt;
    std::lock_guard<std::mutex> hold(lock_);
    auto next = pool_.trim(now);
    counted();
    return next;
}

void SharedPlainPool::close_expired(Clock::time_point now) {
    if (idle_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    pool_.close_expired(now);
    counted();
}

void SharedPlainPool::close_all() {
    std::lock_guard<std::mutex> hold(lock_);
    pool_.close_all();
    counted();
}

}  // namespace testtool
