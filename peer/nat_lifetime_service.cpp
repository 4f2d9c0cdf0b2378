/*
 * Runs the probe's receive loop on the calling thread; once log_every has passed it also prunes
 * the registry and logs the counts if they moved.
 */
#include "peer/nat_lifetime_service.hpp"

#include "platform/log.hpp"

namespace testpeer {

void serve_nat_lifetime(UdpEndpoints& endpoints, NatLifetimeRegistry& registry,
                        std::chrono::seconds log_every) {
    NatLifetimeCounts logged;
    Clock::time_point next_log = Clock::now() + log_every;
    const Route route = [&registry](const Datagram& d) { return registry.on_datagram(d, Clock::now()); };
    for (;;) {
        endpoints.serve_once(std::chrono::milliseconds(500), route);
        const Clock::time_point now = Clock::now();
        // Checked after serve_once returns, so a log line can come late, but not early.
        if (now < next_log) continue;
        next_log = now + log_every;
        registry.prune(now);
        if (registry.counts() == logged) continue;
        logged = registry.counts();
        platform::log::line(nat_lifetime_counts_text(logged));
    }
}

}  // namespace testpeer
