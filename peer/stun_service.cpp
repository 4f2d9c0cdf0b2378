/*
 * Alternates between serving datagrams and periodic housekeeping on the calling thread.
 */
#include "peer/stun_service.hpp"

#include "platform/log.hpp"

namespace testpeer {

void serve_stun(platform::udp::Endpoints& endpoints, StunResponder& responder, std::chrono::seconds log_every) {
    StunCounts logged;
    Clock::time_point next_log = Clock::now() + log_every;
    const platform::udp::Route route = [&responder](const platform::udp::Datagram& d) {
        return responder.on_datagram(d, Clock::now());
    };
    for (;;) {
        // The 500 ms bound lets the log time be checked even when nothing arrives.
        endpoints.serve_once(std::chrono::milliseconds(500), route);
        const Clock::time_point now = Clock::now();
        if (now < next_log) continue;
        next_log = now + log_every;
        responder.prune(now);
        // Pruning comes before this skip, which would otherwise leave it out whenever the counts
        // stand still.
        if (responder.counts() == logged) continue;
        logged = responder.counts();
        platform::log::line(stun_counts_text(logged));
    }
}

}  // namespace testpeer
