#pragma once
// The threads of the server's connections. Each stays joinable and is joined by the accept
// loop once it has finished, instead of being detached: the Windows thread library races
// when a thread is detached while it is already ending (a connection that closes at once),
// and a later thread then spins for ever on its first thread-local access.
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace platform::http {

class ConnectionThreads {
public:
    ConnectionThreads() = default;
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    // The process ends after its server: connections still open are left to run.
    ~ConnectionThreads() {
        for (Entry& e : entries_) e.thread.detach();
    }

    // Joins the finished threads, then runs work on a new one; throws std::system_error
    // when no thread can be started.
    template <class Work>
    void start(Work work) {
        reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread t([work = std::move(work), done]() mutable {
            work();
            done->store(true, std::memory_order_release);
        });
        entries_.push_back(Entry{std::move(t), std::move(done)});
    }

    // Threads started and not yet joined.
    std::size_t size() const { return entries_.size(); }

    void reap() {
        for (std::size_t i = 0; i < entries_.size();) {
            if (!entries_[i].done->load(std::memory_order_acquire)) {
                ++i;
                continue;
            }
            entries_[i].thread.join();
            entries_[i] = std::move(entries_.back());
            entries_.pop_back();
        }
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Entry> entries_;
};

}  // namespace platform::http
