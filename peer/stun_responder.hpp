#pragma once
// The peer's STUN service (UDP 3478): Binding requests answered with the address they came
// from. Given a second address it is a full RFC 5780 server on both addresses and on ports
// 3478 and 3479: each answer names the other address and port (OTHER-ADDRESS) and where it
// was sent from (RESPONSE-ORIGIN), and CHANGE-REQUEST makes it leave from the other address,
// the other port or both. It goes only to the request's source address and port (no
// RESPONSE-PORT), only for a well-formed Binding request, within the source's rate limit and
// a cap on all sources together, and is never longer than max_answer bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peer/rate_limit.hpp"
#include "platform/udp_endpoints.hpp"

namespace testpeer {

inline constexpr std::uint16_t stun_port = 3478;
inline constexpr std::uint16_t stun_other_port = 3479;
inline constexpr std::size_t stun_max_answer = 100;

struct StunSettings {
    // The address paired with the second one; both unset for a plain STUN service.
    std::optional<platform::IpAddress> primary;
    std::optional<platform::IpAddress> secondary;
    RateSettings rate{};
    RateSettings total{.per_second = 2000, .burst = 2000, .max_sources = 1};
};

struct StunCounts {
    std::uint64_t answered = 0;
    std::uint64_t changed = 0;  // of those, sent from another address or port
    std::uint64_t rate_limited = 0;
    std::uint64_t ignored = 0;  // not a well-formed Binding request, or a change it cannot make

    bool operator==(const StunCounts&) const = default;
};

// "stun: answered 12, changed 4, rate limit 0, ignored 1".
std::string stun_counts_text(const StunCounts& counts);

class StunResponder {
public:
    explicit StunResponder(StunSettings settings)
        : settings_(std::move(settings)), limiter_(settings_.rate), total_(settings_.total) {}

    // What to send for a datagram that arrived on a STUN port.
    std::vector<platform::udp::Outgoing> on_datagram(const platform::udp::Datagram& datagram,
                                                     Clock::time_point now);

    void prune(Clock::time_point now) { limiter_.prune(now); }
    const StunCounts& counts() const { return counts_; }

private:
    std::optional<platform::IpAddress> other_ip(const platform::IpAddress& ip) const;

    StunSettings settings_;
    RateLimiter limiter_;
    RateLimiter total_;
    StunCounts counts_;
};

}  // namespace testpeer
