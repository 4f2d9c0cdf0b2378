#include "peer/responder.hpp"

namespace testpeer {

std::string counts_text(const Counts& c) {
    return "answered " + std::to_string(c.answered) + ", refused " +
           std::to_string(c.refused_rate + c.refused_size) + " (rate limit " +
           std::to_string(c.refused_rate) + ", too large " + std::to_string(c.refused_size) +
           "), silent " + std::to_string(c.silenced);
}

std::optional<std::string> Responder::on_datagram(std::uint16_t port, std::string_view datagram,
                                                  const platform::SocketAddress& source,
                                                  Clock::time_point now) {
    if (settings_.silent_ports.contains(port)) {
        ++counts_.silenced;
        return std::nullopt;
    }
    if (datagram.size() > max_datagram) {
        ++counts_.refused_size;
        return std::nullopt;
    }
    if (!limiter_.allow(source.ip, now)) {
        ++counts_.refused_rate;
        return std::nullopt;
    }
    std::optional<std::string> reply = answer_for(port, datagram, source, settings_.alg);
    if (reply) {
        ++counts_.answered;
    } else {
        ++counts_.refused_size;
    }
    return reply;
}

}  // namespace testpeer
