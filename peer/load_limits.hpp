#pragma once
// The load service's bookkeeping, apart from its sockets: which connections may stay (per
// source and in all, and how fast a source may open them), which may carry load (per media
// session: how many connections and for how long), and how fast the bytes may go (a byte
// budget per source and one for the whole peer). A source is an IPv4 address or an IPv6 /64.
// Not thread-safe: the service holds a lock around it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include "peer/rate_limit.hpp"
#include "platform/ip_text.hpp"
#include "wire/load_messages.hpp"
#include "wire/rtp_packet.hpp"

namespace testpeer {

struct LoadLimits {
    std::size_t connections_per_source = 8;  // open at once, before and after their header
    std::size_t connections_total = 256;
    RateSettings opens{.per_second = 4, .burst = 16, .max_sources = 100000};  // connections a source opens
    std::size_t connections_per_session = 8;  // load connections a session gets in its life
    std::chrono::seconds session_time{60};    // from its first load connection
    double source_mbps = 100;                 // both directions together
    double total_mbps = 1000;
    std::size_t max_sessions = 10000;
};

// The limits' key of an address: IPv4 as it is, IPv6 cut to its /64.
platform::IpKey load_source_key(const platform::IpAddress& ip);

// A token bucket of bytes that may run into debt: take() always counts the bytes and says
// how long the taker must wait before it moves more, so that the average stays at the rate.
class ByteBudget {
public:
    ByteBudget(double bytes_per_second, double burst_bytes)
        : rate_(bytes_per_second), burst_(burst_bytes), level_(burst_bytes) {}

    Clock::duration take(double bytes, Clock::time_point now);
    // True when the bucket is full again by now (nobody owes it anything).
    bool rested(Clock::time_point now) const;

private:
    double rate_;
    double burst_;
    double level_;
    Clock::time_point updated_{};
};

class LoadBook {
public:
    explicit LoadBook(LoadLimits limits);

    // A new connection from source at now: false when it must be closed at once.
    bool open_connection(const platform::IpAddress& source, Clock::time_point now);
    void close_connection(const platform::IpAddress& source);

    // Whether a connection with a header for a running session (the caller has checked that)
    // may carry load; when accepted, ends is when the session's load time is over.
    testtool::load::Status start_load(const testtool::rtp::Cookie& cookie, const platform::IpAddress& source,
                                      Clock::time_point now, Clock::time_point& ends);

    // How long the mover of `bytes` from or to source must wait before it moves more.
    Clock::duration take_bytes(const platform::IpAddress& source, double bytes, Clock::time_point now);

    // Forgets sessions whose load time is long over, rested budgets and quiet opens.
    void prune(Clock::time_point now);

    std::size_t open_total() const { return open_total_; }
    std::size_t sessions() const { return sessions_.size(); }

private:
    struct Session {
        Clock::time_point first;
        std::size_t connections = 0;
    };
    using SessionKey = std::array<std::uint8_t, 17 + testtool::rtp::cookie_size>;

    LoadLimits limits_;
    RateLimiter opens_;
    std::map<platform::IpKey, std::size_t> open_;
    std::size_t open_total_ = 0;
    std::map<SessionKey, Session> sessions_;
    std::map<platform::IpKey, ByteBudget> budgets_;
    ByteBudget total_;
};

}  // namespace testpeer
