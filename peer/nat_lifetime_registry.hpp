#pragma once
// The peer's side of the NAT lifetime probe (UDP port 5070). A rung's first BIND records the
// public address and port it came from and the peer's address it went to; an ASK for that
// rung later makes the peer send ALIVE to the recorded address, from the recorded address of
// its own, so that a router that filters by remote port lets it in while the mapping lives.
// An ASK is followed only when it comes from the rung's own source address, only to ports
// from 1024, at most a few times a rung, and within each source's rate limit. Every answer is
// shorter than the request it answers (an ASK's two answers together), and goes nowhere a
// request did not come from. The table of rungs is shared fairly between sources (an IPv6
// /64 being one): see FairTable.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "peer/fair_table.hpp"
#include "peer/rate_limit.hpp"
#include "platform/udp_endpoints.hpp"

namespace testpeer {

using platform::udp::Datagram;
using platform::udp::Outgoing;

inline constexpr std::uint16_t nat_lifetime_port = 5070;

struct NatLifetimeSettings {
    RateSettings rate{};
    std::size_t max_rungs = 10000;         // recorded at once
    std::size_t max_rungs_per_source = 64;  // while the table is empty; shrinks as it fills
    std::size_t min_rungs_per_source = 16;  // a ladder's 13 rungs, when it is full
    std::chrono::seconds rung_life{180};   // longer than the longest rung and its ask
    int max_alive_per_rung = 3;
    // Simulates a router that forgets a mapping idle this long: ALIVE is then not sent.
    std::optional<std::chrono::seconds> forget_after{};
};

struct NatLifetimeCounts {
    std::uint64_t bound = 0;    // rungs recorded
    std::uint64_t alive = 0;    // ALIVE datagrams sent
    std::uint64_t refused = 0;  // asks refused, BINDs over the table's bounds
    std::uint64_t rate_limited = 0;
    std::uint64_t ignored = 0;  // not a message of the probe

    bool operator==(const NatLifetimeCounts&) const = default;
};

// "nat lifetime: bound 13, alive 9, refused 0, rate limit 0, ignored 0".
std::string nat_lifetime_counts_text(const NatLifetimeCounts& counts);

class NatLifetimeRegistry {
public:
    explicit NatLifetimeRegistry(NatLifetimeSettings settings);

    // What to send for a datagram that arrived on the probe's port.
    std::vector<Outgoing> on_datagram(const Datagram& datagram, Clock::time_point now);

    // Forgets rungs past their life and sources whose rate bucket is full again.
    void prune(Clock::time_point now);

    const NatLifetimeCounts& counts() const { return counts_; }
    std::size_t rungs() const { return rungs_.size(); }

private:
    struct Rung {
        platform::SocketAddress public_address;  // where its first BIND came from
        platform::IpAddress peer_address;        // where that BIND went to
        Clock::time_point created;
        Clock::time_point last_seen;
        int alive_sent = 0;
        FairTable::Id id = 0;
    };
    std::vector<Outgoing> bind(const Datagram& d, const std::string& token, Clock::time_point now);
    std::vector<Outgoing> ask(const Datagram& d, const std::string& token, Clock::time_point now);
    void forget(FairTable::Id id);
    void prune_rungs(Clock::time_point now);

    NatLifetimeSettings settings_;
    RateLimiter limiter_;
    FairTable table_;
    std::map<std::string, Rung> rungs_;         // by token
    std::map<FairTable::Id, std::string> ids_;  // the tokens, oldest first
    NatLifetimeCounts counts_;
};

}  // namespace testpeer
