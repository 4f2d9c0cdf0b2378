#include "peer/udp_service.hpp"

#include "platform/log.hpp"

namespace testpeer {

void serve_udp(platform::udp::Endpoints& endpoints, Responder& responder, std::chrono::seconds log_every,
               AnswerObserver observe) {
    Counts logged;
    Clock::time_point next_log = Clock::now() + log_every;
    const platform::udp::Reply reply = [&responder, &observe](const platform::udp::Datagram& d) {
        std::optional<std::string> answer = responder.on_datagram(d.port, d.bytes, d.source, d.received);
        if (answer && observe) observe(d, *answer);
        return answer;
    };
    for (;;) {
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
