#include "platform/idle_watch.hpp"

#include <algorithm>

#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace platform::http {

#ifdef __linux__

// One loop: an epoll set of watched sockets plus an event counter that wakes it to stop.
struct IdleWatch::Loop {
    int epoll = -1;
    int wake = -1;
    std::thread thread;
    ~Loop() {
        if (wake >= 0) ::close(wake);
        if (epoll >= 0) ::close(epoll);
    }
};

IdleWatch::IdleWatch(unsigned loops) {
    for (unsigned i = 0; i < loops; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        loop->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (loop->epoll < 0 || loop->wake < 0) break;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &ev) != 0) break;
        try {
            loop->thread = std::thread([this, raw = loop.get()] { run(*raw); });
        } catch (const std::system_error&) {
            break;  // fewer loops than asked for
        }
        loops_.push_back(std::move(loop));
    }
}

void IdleWatch::run(Loop& loop) {
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(loop.epoll, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<IdleConnection*>(events[i].data.ptr);
            if (c == nullptr) {
                std::lock_guard<std::mutex> hold(lock_);
                if (stopped_) return;
                continue;
            }
            // A connection given back has already been forgotten: nothing of it is touched.
            c->serve_ready();
        }
    }
}

bool IdleWatch::watch(IdleConnection& c) {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_ || loops_.empty()) return false;
    Loop* loop = loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()].get();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c;
    watched_[&c] = loop;
    if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, c.socket(), &ev) != 0) {
        watched_.erase(&c);
        return false;
    }
    return true;
}

void IdleWatch::forget(IdleConnection& c) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = watched_.find(&c);
    if (it == watched_.end()) return;
    ::epoll_ctl(it->second->epoll, EPOLL_CTL_DEL, c.socket(), nullptr);
    watched_.erase(it);
}

void IdleWatch::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopped_) return;
        stopped_ = true;
    }
    for (auto& loop : loops_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto w = ::write(loop->wake, &one, sizeof one);
    }
    for (auto& loop : loops_) {
        if (loop->thread.joinable()) loop->thread.join();
    }
    // No loop runs now: what is still watched goes back to its thread, which forgets it.
    std::vector<IdleConnection*> left;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& [c, loop] : watched_) left.push_back(c);
    }
    for (IdleConnection* c : left) c->release();
}

#else

struct IdleWatch::Loop {};

IdleWatch::IdleWatch(unsigned) {}

void IdleWatch::run(Loop&) {}

bool IdleWatch::watch(IdleConnection&) { return false; }

void IdleWatch::forget(IdleConnection&) {}

void IdleWatch::stop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
}

#endif

IdleWatch::~IdleWatch() { stop(); }

// A loop answers up to some 130,000 quick requests a second on one core of a 15-core machine,
// and each one more also sleeps and wakes more often at a given load (fewer events a
// wake-up): with a client of two threads there, 2 loops answered 284,000 a second at 16
// connections, 3 loops 236,000, 4 loops 207,000 and 8 loops 162,000 (bench/README.md). On
// 2 cores, 1 loop stays below the threads it replaces.
unsigned IdleWatch::loops_for(unsigned cores) { return std::clamp(cores, 1u, 2u); }

std::size_t IdleWatch::watched() const {
    std::lock_guard<std::mutex> hold(lock_);
    return watched_.size();
}

}  // namespace platform::http
