#pragma once
// The server's event loops: a few threads that watch its idle kept-alive connections between
// requests and serve their quick requests there (IdleConnection::serve_ready), so that a
// connection's own thread sleeps until a request needs it. Loop 0 sizes the set now and then
// (LoopSizer): a loop left out of it gives each of its connections back to its thread at its
// next event, and the thread watches it again on a loop of the set.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http_types.hpp"
#include "platform/loop_sizer.hpp"

namespace platform::http {

class IdleWatch {
public:
    // loops threads, each with an event loop of its own, and up to max(loops, most) later as
    // the set grows; with 0, or where the system has no such loop here, watch() refuses
    // every connection.
    explicit IdleWatch(unsigned loops, unsigned most = 0);
    ~IdleWatch();  // stop()
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    // Loops for a machine of this many cores.
    static unsigned loops_for(unsigned cores);
    // The most loops for a machine of this many cores.
    static unsigned most_loops_for(unsigned cores);

    // Watches c on one of the loops until a readable event's serve_ready() gives it back;
    // false, with c not watched, when stopped. c calls forget() before it goes back to its
    // thread.
    bool watch(IdleConnection& c);
    // Stops watching c (on whichever thread gives it back).
    void forget(IdleConnection& c);
    // Ends the loops and gives every connection still watched back to its thread (release());
    // watch() refuses from then on. Idempotent.
    void stop();

    // Connections watched now.
    std::size_t watched() const;
    // Loops running (0 where the system has none here).
    std::size_t loops() const { return started_.load(std::memory_order_acquire); }
    // Loops that take connections now.
    std::size_t active() const { return active_.load(std::memory_order_relaxed); }
    // Lets the first n loops (1 to the most, started as needed) take connections from now
    // on; the busiest of them give some of theirs back when n grows.
    void set_active(std::size_t n);

private:
    struct Loop;
    void run(Loop& loop);
    void size_loops();  // on loop 0
    bool start_loop();  // under lock_

    unsigned most_ = 0;
    std::vector<std::unique_ptr<Loop>> loops_;  // grows under lock_, reserved for most_
    std::atomic<std::size_t> started_{0};       // loops_.size()
    std::atomic<std::size_t> active_{0};
    std::atomic<std::size_t> count_{0};  // watched_.size()
    LoopSizer sizer_;                    // loop 0's
    std::chrono::steady_clock::time_point sized_at_;  // loop 0's
    mutable std::mutex lock_;
    bool stopped_ = false;
    std::unordered_map<IdleConnection*, Loop*> watched_;  // under lock_
};

}  // namespace platform::http
