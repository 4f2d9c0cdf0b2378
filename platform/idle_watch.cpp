#include "platform/idle_watch.hpp"

#include <algorithm>

#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#endif

namespace platform::http {

#ifdef __linux__

// One loop: an epoll set of watched sockets plus an event counter that wakes it to stop.
struct IdleWatch::Loop {
    std::size_t index = 0;
    int epoll = -1;
    int wake = -1;
    std::thread thread;
    std::size_t watched = 0;          // under lock_
    std::atomic<int> shed{0};         // connections to give back at their next events
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::int64_t> busy_ns{0};
    // Loop 0's view of this one at the last sizing.
    std::uint64_t served_seen = 0;
    std::int64_t busy_seen = 0;
    ~Loop() {
        if (wake >= 0) ::close(wake);
        if (epoll >= 0) ::close(epoll);
    }
};

namespace {
constexpr auto sizing_window = std::chrono::milliseconds(200);
}

IdleWatch::IdleWatch(unsigned loops, unsigned most)
    : most_(loops == 0 ? 0 : std::max(loops, most)), sizer_(loops, most_) {
    loops_.reserve(most_);  // never moves: loop 0 reads it unlocked
    std::lock_guard<std::mutex> hold(lock_);
    while (loops_.size() < loops && start_loop()) {
    }
    active_.store(loops_.size());
}

bool IdleWatch::start_loop() {
    if (loops_.size() >= most_) return false;
    auto loop = std::make_unique<Loop>();
    loop->index = loops_.size();
    loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    loop->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->epoll < 0 || loop->wake < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &ev) != 0) return false;
    try {
        loop->thread = std::thread([this, raw = loop.get()] { run(*raw); });
    } catch (const std::system_error&) {
        return false;  // fewer loops than asked for
    }
    loops_.push_back(std::move(loop));
    started_.store(loops_.size(), std::memory_order_release);
    return true;
}

void IdleWatch::run(Loop& loop) {
    using clock = std::chrono::steady_clock;
    epoll_event events[64];
    if (loop.index == 0) sized_at_ = clock::now();
    for (;;) {
        // Loop 0 sizes the set every window while connections are watched.
        int timeout = -1;
        if (loop.index == 0 && count_.load(std::memory_order_relaxed) > 0) {
            timeout = static_cast<int>(sizing_window.count());
        }
        const int n = ::epoll_wait(loop.epoll, events, 64, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const auto woke = clock::now();
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<IdleConnection*>(events[i].data.ptr);
            if (c == nullptr) {
                std::lock_guard<std::mutex> hold(lock_);
                if (stopped_) return;
                continue;
            }
            // A connection given back has already been forgotten: nothing of it is touched.
            // One of a loop out of the set, or one this loop sheds, goes back to its thread,
            // which serves this request and watches it again on a loop of the set.
            if (loop.index >= active_.load(std::memory_order_relaxed) ||
                (loop.shed.load(std::memory_order_relaxed) > 0 && loop.shed.fetch_sub(1) > 0)) {
                c->release();
                continue;
            }
            c->serve_ready();
        }
        const auto done = n > 0 ? clock::now() : woke;
        if (n > 0) {
            loop.served.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            loop.busy_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(done - woke).count(),
                                   std::memory_order_relaxed);
        }
        if (loop.index == 0 && done - sized_at_ >= sizing_window) size_loops();
    }
}

void IdleWatch::size_loops() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - sized_at_).count();
    sized_at_ = now;
    const std::size_t active = active_.load(std::memory_order_relaxed);
    LoopSample sample;
    sample.seconds = seconds;
    double busy = 0;
    const std::size_t started = started_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < started; ++i) {
        Loop& l = *loops_[i];
        const std::uint64_t served = l.served.load(std::memory_order_relaxed);
        const std::int64_t busy_ns = l.busy_ns.load(std::memory_order_relaxed);
        if (i < active) {
            sample.served += served - l.served_seen;
            busy += static_cast<double>(busy_ns - l.busy_seen) / 1e9;
        }
        l.served_seen = served;
        l.busy_seen = busy_ns;
    }
    sample.busy = seconds > 0 && active > 0 ? busy / (seconds * static_cast<double>(active)) : 0;
    const unsigned next = sizer_.step(sample);
    if (next != active) set_active(next);
}

void IdleWatch::set_active(std::size_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    if (loops_.empty() || stopped_) return;
    // Loops start when the set first needs them; fewer where the system gives no more.
    n = std::clamp<std::size_t>(n, 1, most_);
    while (loops_.size() < n && start_loop()) {
    }
    n = std::min(n, loops_.size());
    const std::size_t before = active_.exchange(n);
    if (n <= before) return;
    // Each loop of the set gives back what it holds over an even share, to the new ones.
    const std::size_t share = watched_.size() / n;
    for (std::size_t i = 0; i < before; ++i) {
        Loop& l = *loops_[i];
        l.shed.store(l.watched > share ? static_cast<int>(l.watched - share) : 0);
    }
}

bool IdleWatch::watch(IdleConnection& c) {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_ || loops_.empty()) return false;
    // The loop of the set that holds the fewest.
    const std::size_t active = std::max<std::size_t>(active_.load(std::memory_order_relaxed), 1);
    Loop* loop = loops_[0].get();
    for (std::size_t i = 1; i < active && i < loops_.size(); ++i) {
        if (loops_[i]->watched < loop->watched) loop = loops_[i].get();
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c;
    if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, c.socket(), &ev) != 0) return false;
    watched_[&c] = loop;
    ++loop->watched;
    count_.store(watched_.size(), std::memory_order_relaxed);
    return true;
}

void IdleWatch::forget(IdleConnection& c) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = watched_.find(&c);
    if (it == watched_.end()) return;
    ::epoll_ctl(it->second->epoll, EPOLL_CTL_DEL, c.socket(), nullptr);
    --it->second->watched;
    watched_.erase(it);
    count_.store(watched_.size(), std::memory_order_relaxed);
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

IdleWatch::IdleWatch(unsigned loops, unsigned most) : sizer_(loops, most) {}

bool IdleWatch::start_loop() { return false; }

void IdleWatch::run(Loop&) {}

void IdleWatch::size_loops() {}

void IdleWatch::set_active(std::size_t) {}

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

// A client of many threads keeps more loops busy: with eight of them on the 15-core machine,
// 2 loops answered some 160,000 quick requests a second at 16 connections, 8 loops 324,000 to
// 341,000, and 15 loops 254,000 (bench/README.md). Half the cores leaves the rest to the
// clients on the same machine.
unsigned IdleWatch::most_loops_for(unsigned cores) { return std::max(loops_for(cores), cores / 2); }

std::size_t IdleWatch::watched() const {
    std::lock_guard<std::mutex> hold(lock_);
    return watched_.size();
}

}  // namespace platform::http
