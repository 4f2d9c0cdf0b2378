#pragma once
// The server's event loops: a few threads that watch its idle kept-alive connections between
// requests and serve their quick requests there (IdleConnection::serve_ready), so that a
// connection's own thread sleeps until a request needs it.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http_types.hpp"

namespace platform::http {

class IdleWatch {
public:
    // loops threads, each with an event loop of its own; with 0, or where the system has no
    // such loop here, watch() refuses every connection.
    explicit IdleWatch(unsigned loops);
    ~IdleWatch();  // stop()
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    // Loops for a machine of this many cores.
    static unsigned loops_for(unsigned cores);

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
    std::size_t loops() const { return loops_.size(); }

private:
    struct Loop;
    void run(Loop& loop);

    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<unsigned> next_{0};
    mutable std::mutex lock_;
    bool stopped_ = false;
    std::unordered_map<IdleConnection*, Loop*> watched_;  // under lock_
};

}  // namespace platform::http
