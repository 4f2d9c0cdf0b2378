#pragma once
// The peer's decision for each datagram: silent ports swallow it, an oversized one or one over
// its source's rate is refused, everything else gets its reply. Keeps the counts for the log.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "peer/datagram_reply.hpp"
#include "peer/media_reflector.hpp"
#include "peer/rate_limit.hpp"
#include "platform/ip_text.hpp"

namespace testpeer {

struct Counts {
    std::uint64_t answered = 0;
    std::uint64_t refused_rate = 0;  // over the source's rate limit
    std::uint64_t refused_size = 0;  // over max_datagram, before or after a rewrite
    std::uint64_t silenced = 0;      // arrived on a port told to stay silent
    std::uint64_t ignored = 0;       // nothing to answer: not a SIP request where one is due
    std::optional<MediaCounts> media;  // with the media service on

    bool operator==(const Counts&) const = default;
};

// "answered 52, refused 3 (rate limit 2, too large 1), silent 0, ignored 4", then "; " and the media
// service's counts when it is on.
std::string counts_text(const Counts& counts);

struct ResponderSettings {
    AlgSettings alg;
    RateSettings rate;
    std::set<std::uint16_t> silent_ports;
    MediaSettings media;  // port 0: none
};

class Responder {
public:
    explicit Responder(ResponderSettings settings);

    // The reply to send back to source for a datagram that arrived on port at `now`, or
    // nullopt.
    std::optional<std::string> on_datagram(std::uint16_t port, std::string_view datagram,
                                           const platform::SocketAddress& source,
                                           Clock::time_point now);

    // The media port, 0 without the media service.
    std::uint16_t media_port() const { return media_ ? media_->port() : 0; }

    void prune(Clock::time_point now);
    const Counts& counts();

private:
    ResponderSettings settings_;
    RateLimiter limiter_;
    std::optional<MediaReflector> media_;
    Counts counts_;
};

}  // namespace testpeer
