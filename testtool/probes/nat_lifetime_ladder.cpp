/*
 * Reads a ladder of results in idle order: when it can stop and which bounds it gives.
 */
#include "testtool/probes/nat_lifetime_ladder.hpp"

#include <algorithm>

namespace testtool {

bool ladder_done(const std::vector<RungResult>& ladder) {
    const std::size_t n = ladder.size();
    return n >= 2 && !ladder[n - 1].alive && !ladder[n - 2].alive;
}

Lifetime lifetime_of(const std::vector<RungResult>& ladder) {
    Lifetime out;
    // Alive up to 30 and dead at 40 gives min_s 30, max_s 40 and a keepalive of 15; rungs after
    // the first dead one are ignored.
    for (const RungResult& r : ladder) {
        if (!r.alive) {
            out.max_s = r.idle_s;
            break;
        }
        out.min_s = r.idle_s;
    }
    out.suggested_keepalive_s = std::min(30, out.min_s / 2);
    return out;
}

}  // namespace testtool
