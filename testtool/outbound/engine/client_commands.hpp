#pragma once
// The commands that relays hand to the client's thread (start a transfer, resume a paused
// one, cancel one, watch a browser's idle connection) and the wake-up of that thread: it is
// woken only when it sleeps in its poll, since a running loop picks new commands up by itself.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/http_types.hpp"

namespace testtool::outbound_detail {

struct Transfer;

struct Command {
    enum class Kind { start, resume, cancel, park } kind;
    std::shared_ptr<Transfer> transfer;
    platform::http::IdleConnection* idle = nullptr;  // park
};

class CommandQueue {
public:
    explicit CommandQueue(CURLM* multi) : multi_(multi) {}

    // Hands a command over; false once the client has stopped.
    bool post(Command command) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) return false;
            commands_.push_back(std::move(command));
            wake = sleeping_;
            sleeping_ = false;  // one wake-up serves every command until the loop runs
        }
        if (wake) curl_multi_wakeup(multi_);
        return true;
    }
    // The client's thread takes every waiting command; false once stopped.
    bool take(std::vector<Command>& into) {
        std::lock_guard<std::mutex> hold(lock_);
        into.swap(commands_);
        return !stopping_;
    }
    // The client's thread is about to sleep: false when it must not (commands wait, or stop).
    bool may_sleep() {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_ || !commands_.empty()) return false;
        sleeping_ = true;
        return true;
    }
    void woke() {
        std::lock_guard<std::mutex> hold(lock_);
        sleeping_ = false;
    }
    // Refuses further commands and wakes the thread; true the first time.
    bool stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) return false;
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        return true;
    }

private:
    CURLM* multi_;
    std::mutex lock_;
    std::vector<Command> commands_;
    bool stopping_ = false;
    bool sleeping_ = false;
};

}  // namespace testtool::outbound_detail
