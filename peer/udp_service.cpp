/*
 * Runs the UDP side as one endless loop: waiting datagrams go to the responder, and once per
 * log_every its state is pruned and changed counts are logged.
 */
#include "peer/udp_service.hpp"

#include "platform/log.hpp"

namespace testpeer {

void serve_udp(UdpEndpoints& endpoints, Responder& responder, std::chrono::seconds log_every) {
    Counts logged;
    Clock::time_point next_log = Clock::now() + log_every;
    const Reply reply = [&responder](const Datagram& d) {
        return responder.on_datagram(d.port, d.bytes, d.source, d.received);
    };
    for (;;) {
        // The timeout lets the prune and log below run even without traffic.
        endpoints.serve_once(std::chrono::milliseconds(500), reply);
        const Clock::time_point now = Clock::now();
        if (now < next_log) continue;
        next_log = now + log_every;
        responder.prune(now);
        if (responder.counts() == logged) continue;
        logged = responder.counts();
        platform::log::line(counts_text(logged));
    }
}

}  // namespace testpeer
