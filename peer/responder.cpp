/*
 * Takes each datagram through checks in a fixed order: media port, silent ports, size, rate, then
 * the reply itself. Outside the media port, the first check that applies raises one counter and
 * ends the matter, so silent and oversized datagrams cost their source no token. Media datagrams
 * bypass these counters; the media service's own are joined in when the counts are asked for.
 */
#include "peer/responder.hpp"

namespace testpeer {

std::string counts_text(const Counts& c) {
    return "answered " + std::to_string(c.answered) + ", refused " +
           std::to_string(c.refused_rate + c.refused_size) + " (rate limit " +
           std::to_string(c.refused_rate) + ", too large " + std::to_string(c.refused_size) +
           "), silent " + std::to_string(c.silenced) + ", ignored " + std::to_string(c.ignored) +
           (c.media ? "; " + media_counts_text(*c.media) : std::string());
}

Responder::Responder(ResponderSettings settings)
    : settings_(std::move(settings)), limiter_(settings_.rate) {
    if (settings_.media.port != 0) media_.emplace(settings_.media);
}

void Responder::prune(Clock::time_point now) {
    limiter_.prune(now);
    if (media_) media_->prune(now);
}

const Counts& Responder::counts() {
    // Copied here, so the media figures behind the returned reference are as old as the last call
    // to this method.
    if (media_) counts_.media = media_->counts();
    return counts_;
}

std::optional<std::string> Responder::on_datagram(std::uint16_t port, std::string_view datagram,
                                                  const platform::SocketAddress& source,
                                                  Clock::time_point now) {
    // The media port has limits and answers of its own.
    if (media_ && port == media_->port()) return media_->on_datagram(datagram, source, now);
    if (settings_.silent_ports.contains(port)) {
        ++counts_.silenced;
        return std::nullopt;
    }
    if (datagram.size() > max_datagram) {
        ++counts_.refused_size;
        return std::nullopt;
    }
    // The token is spent even when the datagram then turns out to need no reply.
    if (!limiter_.allow(source.ip, now)) {
        ++counts_.refused_rate;
        return std::nullopt;
    }
    DatagramReply reply = decide_reply(port, datagram, source, settings_.alg);
    if (reply.bytes) {
        ++counts_.answered;
    } else if (reply.why == NoReply::too_large) {
        ++counts_.refused_size;
    } else {
        ++counts_.ignored;
    }
    // A member is not moved on return by itself, so without std::move the text would be copied.
    return std::move(reply.bytes);
}

}  // namespace testpeer
