#pragma once
// The peer's media service: answers the call quality test's datagrams on its media port (the
// RTCP open and close of wire/rtcp_packet.hpp, the RTP media of wire/rtp_packet.hpp, answers
// written by peer/media_answer.hpp). An open request gets a cookie bound to its source address
// and port; media and close requests count only with a valid cookie from that same source, so
// a spoofed source cannot make the peer send a stream to someone else. Every answer is exactly
// as long as its request. Limits per source address: sessions at once, packets a second, and a
// session's life; a global packet cap above them for the sessions' answers, and a smaller one of
// its own for opens (MediaBudget). The session table is shared fairly between sources
// (FairTable), an IPv6 /64 counting as one source for every limit.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "peer/fair_table.hpp"
#include "peer/media_budget.hpp"
#include "peer/media_cookie.hpp"
#include "peer/rate_limit.hpp"
#include "platform/ip_text.hpp"

namespace testpeer {

struct MediaSettings {
    std::uint16_t port = 0;  // 0: no media service
    MediaSecret secret{};
    std::size_t sessions_per_source = 2;
    double packets_per_source = 120;          // a second, open and close requests included
    std::chrono::seconds session_life{65};    // from the cookie's issue
    std::chrono::seconds idle_end{5};         // a session without packets for this long ends
    std::chrono::seconds closed_end{2};       // a closed session ends this long after its close
    double packets_total = 20000;             // a second, all sources together
    std::size_t max_sessions = 10000;
};

struct MediaCounts {
    std::uint64_t opened = 0;     // cookies issued
    std::uint64_t sessions = 0;   // sessions started
    std::uint64_t answered = 0;   // media and close requests answered
    std::uint64_t invalid = 0;    // not a test datagram, or of the wrong size
    std::uint64_t cookie = 0;     // no valid cookie for its source, or an expired one
    std::uint64_t session_limit = 0;
    std::uint64_t rate_limit = 0;
    std::uint64_t cap = 0;        // over the global packet cap

    bool operator==(const MediaCounts&) const = default;
};

// "media: opened 2, sessions 2, answered 1900, dropped 5 (invalid 1, cookie 3, sessions 0,
// rate limit 1, cap 0)".
std::string media_counts_text(const MediaCounts& counts);

class MediaReflector {
public:
    explicit MediaReflector(MediaSettings settings);

    // The answer to a datagram from source that arrived at `received`, or nullopt. The answer
    // carries the peer's send time as the moment of this call.
    std::optional<std::string> on_datagram(std::string_view datagram, const platform::SocketAddress& source,
                                           Clock::time_point received);

    // Ends the sessions that have expired, gone idle or closed.
    void prune(Clock::time_point now);

    const MediaCounts& counts() const { return counts_; }
    std::size_t sessions() const { return sessions_.size(); }
    std::uint16_t port() const { return settings_.port; }

private:
    struct Session {
        std::uint32_t issued_s = 0;
        Clock::time_point last;
        std::optional<Clock::time_point> closed;
        std::uint32_t received = 0;  // media packets, duplicates included
        std::uint32_t answered = 0;  // answers sent
        bool any = false;
        std::uint32_t highest = 0;   // highest agent sequence received
        std::uint64_t window = 0;    // bit j: highest - j received
        FairTable::Id id = 0;        // its place in the table

        void note(std::uint32_t seq);
        std::uint32_t map_before(std::uint32_t seq) const;
    };
    using SessionKey = std::array<std::uint8_t, 17 + 2 + testtool::rtp::cookie_size>;
    struct KeyHash {
        std::size_t operator()(const SessionKey& k) const;
    };

    std::uint32_t seconds(Clock::time_point t) const;
    bool expired(std::uint32_t issued_s, Clock::time_point now) const;
    void end(std::unordered_map<SessionKey, Session, KeyHash>::iterator it);

    MediaSettings settings_;
    RateLimiter per_source_;
    MediaBudget budget_;
    std::unordered_map<SessionKey, Session, KeyHash> sessions_;
    FairTable table_;
    std::unordered_map<FairTable::Id, SessionKey> keys_;  // the sessions by their place
    Clock::time_point next_prune_{};
    MediaCounts counts_;
};

}  // namespace testpeer
