#pragma once
// The peer's side of the SIP message size test on UDP port 5060 (the messages in
// wire/sip_size_messages.hpp): acknowledges each "up" request, and answers a "down" request
// with a datagram of the size asked for, with don't-fragment when asked. It never sends a
// source more bytes than that source has sent it lately: every datagram adds its length to
// the source's byte credit (up to credit_limit, forgotten credit_lapse after the source's last
// datagram), every answer takes its length from it, and an answer the credit does not cover
// is not sent. Per source address a datagram rate, in all a cap; answers go only to the
// source.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "peer/rate_limit.hpp"
#include "platform/ip_text.hpp"

namespace testpeer {

struct SizeServiceSettings {
    RateSettings per_source{.per_second = 40, .burst = 200, .max_sources = 10000};
    RateSettings in_all{.per_second = 4000, .burst = 4000, .max_sources = 1};
    std::size_t credit_limit = 16384;
    Clock::duration credit_lapse = std::chrono::seconds(5);
    std::size_t max_sources = 10000;  // sources holding credit
};

struct SizeCounts {
    std::uint64_t answered = 0;
    std::uint64_t refused_rate = 0;    // over the source's rate or the cap in all
    std::uint64_t refused_credit = 0;  // an answer larger than the source's credit
    std::uint64_t unreadable = 0;      // over the largest size, or a download size out of range

    bool operator==(const SizeCounts&) const = default;
};

// "size test: answered 12, refused 3 (rate limit 1, credit 2), unreadable 0".
std::string size_counts_text(const SizeCounts& counts);

struct SizeAnswer {
    std::string bytes;
    bool dont_fragment = false;
};

class SizeService {
public:
    explicit SizeService(SizeServiceSettings settings);

    // The answer to a size test request (wire::is_size_request) from source, or nullopt.
    std::optional<SizeAnswer> on_datagram(std::string_view datagram,
                                          const platform::SocketAddress& source,
                                          Clock::time_point now);

    void prune(Clock::time_point now);
    const SizeCounts& counts() const { return counts_; }
    // The source's credit in bytes now (0 when it has none).
    std::size_t credit(const platform::IpAddress& source, Clock::time_point now) const;

private:
    struct Credit {
        std::size_t bytes = 0;
        Clock::time_point last;
    };

    SizeServiceSettings settings_;
    RateLimiter per_source_;
    RateLimiter in_all_;
    std::map<platform::IpKey, Credit> credit_;
    SizeCounts counts_;
};

}  // namespace testpeer
