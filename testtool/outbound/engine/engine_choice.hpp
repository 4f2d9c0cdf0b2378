#pragma once
// Which of the client's engines carries what. Plain http exchanges go to the engine whose
// thread asks (a browser's connection watched there starts its next relay on the same
// thread), else to the next engine in turn, since they share one pool. libcurl's transfers
// keep a pool per engine, so every libcurl destination belongs to one engine: there its
// HTTP/2 connection carries all its concurrent relays, and libcurl's pool limit there is that
// destination's idle limit. Browser connections that wait for their next request go to the
// engine of their last destination, else to the one that watches the fewest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "testtool/outbound/outbound_request.hpp"
#include "testtool/outbound/route_plan.hpp"

namespace testtool {

inline constexpr std::size_t max_engines = 8;  // threads beyond it gain little and cost a poll each

// The number of engines: the setting when it names one, else one per usable core up to
// max_engines; at least 1.
std::size_t engine_count(std::size_t setting, unsigned cores);

// What libcurl pools its connections by for a transfer on that route: the destination
// (scheme, host, port with the scheme's default when none is written) and the proxy it is
// reached through; for a request sent to an http proxy in absolute form, the proxy alone.
std::string pool_key(const OutboundRequest& request, const RoutePlan& route);

// A stable hash of the key (the same in every run).
std::uint64_t key_hash(std::string_view key);

// The engine that owns the destination of that hash.
inline std::size_t owner_of(std::uint64_t hash, std::size_t engines) {
    return engines == 0 ? 0 : static_cast<std::size_t>(hash % engines);
}

// The index of the smallest load; of equal ones the first from start on (in turn).
std::size_t least_loaded(std::span<const std::size_t> loads, std::size_t start);

}  // namespace testtool
