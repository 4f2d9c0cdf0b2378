#pragma once
// The peer's answer on UDP port 5060 to the agent's question which certificate it presents on
// TLS port 5061 (wire/tls_fingerprint_messages.hpp): the SHA-256 fingerprint, in an answer
// never longer than the request, to the source only; per source address a rate limit, in all
// a cap.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "peer/rate_limit.hpp"
#include "platform/ip_text.hpp"

namespace testpeer {

struct FingerprintSettings {
    RateSettings per_source{.per_second = 1, .burst = 10, .max_sources = 10000};
    RateSettings in_all{.per_second = 200, .burst = 200, .max_sources = 1};
};

struct FingerprintCounts {
    std::uint64_t answered = 0;
    std::uint64_t refused = 0;     // over the source's rate or the cap in all
    std::uint64_t unreadable = 0;  // too long, or too short for the answer

    bool operator==(const FingerprintCounts&) const = default;
};

// "tls fingerprint: answered 2, refused 0, unreadable 0".
std::string fingerprint_counts_text(const FingerprintCounts& counts);

class FingerprintService {
public:
    FingerprintService(FingerprintSettings settings, std::string fingerprint);

    // The answer to a fingerprint request (wire::is_fingerprint_request) from source, or nullopt.
    std::optional<std::string> on_datagram(std::string_view datagram, const platform::IpAddress& source,
                                           Clock::time_point now);
    void prune(Clock::time_point now);
    const FingerprintCounts& counts() const { return counts_; }

private:
    std::string fingerprint_;
    RateLimiter per_source_;
    RateLimiter in_all_;
    FingerprintCounts counts_;
};

}  // namespace testpeer
