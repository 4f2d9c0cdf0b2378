#pragma once
// The books on a TCP service's open connections: each source's accepts share a rate limit,
// the connections are shared fairly between sources (FairTable: a source's share shrinks as
// the total fills, and when it is full a newcomer's connection takes the place of the oldest
// connection of the source holding the most, which is ended), and connections idle longer
// than a bound are ended. Safe to use from several threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "peer/fair_table.hpp"
#include "peer/rate_limit.hpp"
#include "platform/connection_cut.hpp"
#include "platform/ip_text.hpp"

namespace testpeer {

struct GateSettings {
    FairSettings table{.capacity = 128, .per_source = 4, .min_share = 1};
    RateSettings rate{};
    std::chrono::milliseconds idle{0};  // 0: no bound
};

struct GateCounts {
    std::uint64_t admitted = 0;
    std::uint64_t refused = 0;  // over the source's share or its rate limit
    std::uint64_t evicted = 0;  // ended to make room for a newcomer
    std::uint64_t idle = 0;     // ended for idling past the bound

    bool operator==(const GateCounts&) const = default;
};

class ConnectionGate {
public:
    using Id = FairTable::Id;

    explicit ConnectionGate(GateSettings settings);

    // The connection's id when it may stay open, or nullopt when it is to be closed at once.
    std::optional<Id> admit(const platform::IpAddress& source,
                            std::shared_ptr<platform::net::ConnectionCut> cut, Clock::time_point now);
    // The connection has ended (an evicted one's release is passed over).
    void release(Id id);
    // Ends the connections idle past the bound and forgets refilled rate buckets.
    void sweep(Clock::time_point now);

    std::size_t open() const;
    GateCounts counts() const;
    const GateSettings& settings() const { return settings_; }

private:
    GateSettings settings_;
    mutable std::mutex lock_;
    FairTable table_;
    RateLimiter limiter_;
    std::map<Id, std::shared_ptr<platform::net::ConnectionCut>> cuts_;
    GateCounts counts_;
};

}  // namespace testpeer
