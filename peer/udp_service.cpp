/*
 * Serves the UDP sockets in an endless loop, with one route function choosing who answers each
 * datagram. On the SIP port, fingerprint requests are recognised first and size requests second,
 * each only if its service exists; the rest goes to the responder. Between rounds the loop prunes
 * the services when the log time has come and logs the counts that differ from those last logged.
 */
#include "peer/udp_service.hpp"

#include "platform/log.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"
#include "wire/sip_size_messages.hpp"
#include "wire/tls_fingerprint_messages.hpp"

namespace testpeer {

void serve_udp(platform::udp::Endpoints& endpoints, Responder& responder, SizeService* size,
               std::chrono::seconds log_every, AnswerObserver observe, FingerprintService* fingerprint) {
    Counts logged;
    SizeCounts size_logged;
    FingerprintCounts fingerprint_logged;
    Clock::time_point next_log = Clock::now() + log_every;
    // The observer is captured by reference; it outlives the route because both live in this call.
    const platform::udp::Route route = [&responder, size, fingerprint, &observe](const platform::udp::Datagram& d) {
        std::vector<platform::udp::Outgoing> out;
        if (fingerprint != nullptr && d.port == sip_port && wire::is_fingerprint_request(d.bytes)) {
            if (std::optional<std::string> a = fingerprint->on_datagram(d.bytes, d.source.ip, d.received)) {
                out.push_back({d.source, d.local, std::move(*a)});
            }
            // Returns even without an answer, so a request the service turned down never reaches
            // the responder.
            return out;
        }
        if (size != nullptr && d.port == sip_port && wire::is_size_request(d.bytes)) {
            if (std::optional<SizeAnswer> a = size->on_datagram(d.bytes, d.source, d.received)) {
                out.push_back({d.source, d.local, std::move(a->bytes), 0, a->dont_fragment});
            }
            return out;
        }
        if (std::optional<std::string> bytes = responder.on_datagram(d.port, d.bytes, d.source, d.received)) {
            // The observer runs before the received DSCP is written and the bytes are moved out,
            // so it sees the answer as the responder made it.
            if (observe) observe(d, *bytes);
            std::optional<int> mark;
            // Control packets are left out because these offsets belong to the media layout, and
            // writing there would overwrite RTCP content.
            if (d.port == responder.media_port() && !testtool::rtcp::is_control(*bytes)) {
                // A media answer tells the DSCP its packet arrived with and carries the one asked.
                mark = testtool::rtp::dscp_field(*bytes, testtool::rtp::offset::wanted_dscp);
                testtool::rtp::put_dscp_field(*bytes, testtool::rtp::offset::received_dscp, d.dscp);
            }
            out.push_back({d.source, d.local, std::move(*bytes)});
            out.back().dscp = mark;
        }
        return out;
    };
    for (;;) {
        endpoints.serve_once(std::chrono::milliseconds(500), route);
        const Clock::time_point now = Clock::now();
        if (now < next_log) continue;
        next_log = now + log_every;
        responder.prune(now);
        if (size != nullptr) {
            size->prune(now);
            if (size->counts() != size_logged) {
                size_logged = size->counts();
                platform::log::line(size_counts_text(size_logged));
            }
        }
        if (fingerprint != nullptr) {
            fingerprint->prune(now);
            if (fingerprint->counts() != fingerprint_logged) {
                fingerprint_logged = fingerprint->counts();
                platform::log::line(fingerprint_counts_text(fingerprint_logged));
            }
        }
        // This skip ends the round, so the other services' reports have to come before it;
        // unchanged responder counts would otherwise hold them back.
        if (responder.counts() == logged) continue;
        logged = responder.counts();
        platform::log::line(counts_text(logged));
    }
}

}  // namespace testpeer
