#include "testtool/outbound/engine/plain_pool.hpp"

#include <algorithm>

#include "platform/socket_nonblocking.hpp"

namespace testtool {

namespace net = platform::net;

bool PlainPool::usable(net::socket_handle s) {
    char byte = 0;
    return net::recv_without_wait(s, &byte, 1).kind == net::IoOutcome::Kind::later;
}

net::socket_handle PlainPool::take(const std::string& destination, Clock::time_point now) {
    for (;;) {
        const net::socket_handle s = take_unchecked(destination, now);
        if (s == net::no_socket || usable(s)) return s;
        net::close_connection(s);
    }
}

net::socket_handle PlainPool::take_unchecked(const std::string& destination, Clock::time_point now) {
    close_expired(now);
    for (std::size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].destination != destination) continue;
        const net::socket_handle s = idle_[i].socket;
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        return s;
    }
    return net::no_socket;
}

void PlainPool::give_back(const std::string& destination, net::socket_handle s, Clock::time_point now) {
    idle_.push_back({destination, s, now});
}

std::optional<PlainPool::Clock::time_point> PlainPool::trim(Clock::time_point now) {
    if (idle_.size() <= per_destination_) return std::nullopt;
    // Newest first: the ones beyond the number of their destination are the surplus.
    std::optional<Clock::time_point> next;
    std::vector<Idle> kept;
    for (std::size_t i = idle_.size(); i-- > 0;) {
        const auto same = [&](const Idle& k) { return k.destination == idle_[i].destination; };
        const auto before = static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), same));
        if (before >= per_destination_ && now - idle_[i].since >= surplus_grace) {
            net::close_connection(idle_[i].socket);
            continue;
        }
        if (before >= per_destination_) {
            const auto due = idle_[i].since + surplus_grace;
            next = next ? std::min(*next, due) : due;
        }
        kept.push_back(std::move(idle_[i]));
    }
    std::reverse(kept.begin(), kept.end());
    idle_ = std::move(kept);
    return next;
}

void PlainPool::close_expired(Clock::time_point now) {
    while (!idle_.empty() && now - idle_.front().since >= max_idle_) {
        net::close_connection(idle_.front().socket);
        idle_.erase(idle_.begin());
    }
}

void PlainPool::close_all() {
    for (const Idle& i : idle_) net::close_connection(i.socket);
    idle_.clear();
}

}  // namespace testtool
