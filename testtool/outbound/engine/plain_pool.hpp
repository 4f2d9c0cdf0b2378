#pragma once
// The shared client's idle plain HTTP/1.1 connections: at most a few per destination, none
// idle longer than the limit. A connection is looked at before it is handed out: one that
// the test server has closed, or that holds bytes no request asked for, is closed instead.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_handle.hpp"

namespace testtool {

class PlainPool {
public:
    using Clock = std::chrono::steady_clock;

    PlainPool(std::size_t per_destination, std::chrono::seconds max_idle)
        : per_destination_(per_destination), max_idle_(max_idle) {}
    ~PlainPool() { close_all(); }
    PlainPool(const PlainPool&) = delete;
    PlainPool& operator=(const PlainPool&) = delete;

    // The most recently used connection to the destination that is still open; no_socket
    // when there is none.
    platform::net::socket_handle take(const std::string& destination, Clock::time_point now);
    // The same without the look at the connection: the caller checks it with usable().
    platform::net::socket_handle take_unchecked(const std::string& destination, Clock::time_point now);
    // Open and silent: nothing to read and no end of the stream.
    static bool usable(platform::net::socket_handle s);
    std::size_t idle() const { return idle_.size(); }
    std::size_t per_destination() const { return per_destination_; }
    // Keeps the connection. Requests that follow answers at once (a browser's next request
    // on its kept-alive connection) find the connections their answers freed: a surplus
    // beyond the destination's number closes only once it has been idle for a moment.
    void give_back(const std::string& destination, platform::net::socket_handle s, Clock::time_point now);
    // Closes the surplus idle connections of each destination whose moment has passed, oldest
    // first; returns when the next surplus one is due (nullopt: none is kept beyond the number).
    std::optional<Clock::time_point> trim(Clock::time_point now);
    void close_expired(Clock::time_point now);
    void close_all();

private:
    struct Idle {
        std::string destination;
        platform::net::socket_handle socket;
        Clock::time_point since;
    };

    static constexpr std::chrono::milliseconds surplus_grace{5};

    const std::size_t per_destination_;
    const std::chrono::seconds max_idle_;
    std::vector<Idle> idle_;  // oldest first
};

}  // namespace testtool
