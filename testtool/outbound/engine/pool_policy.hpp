#pragma once
// How many connections the shared pool keeps. libcurl closes its oldest idle connection when
// a connection comes back while the pool (connections in use included) holds more than its
// limit; each running transfer holds at most one connection, and the one coming back is
// already idle. All relays go to the one test server (or the one proxy), so the pool's idle
// connections are that destination's.
#include <algorithm>
#include <cstddef>

namespace testtool {

// The pool limit that keeps at most idle_per_destination idle connections (and at most
// max_idle in all) while running transfers are under way.
inline long pool_limit(std::size_t running, long idle_per_destination, long max_idle) {
    const long idle = std::min(idle_per_destination, max_idle);
    return std::max(1L, static_cast<long>(running) + idle - 1);
}

}  // namespace testtool
