/*
 * Turns one STUN datagram into at most one answer and counts the outcome. A request passes the
 * size and format checks, then the check that a requested change is possible, then two rate
 * limiters; only after that is an answer built. Without a recognised address pair, the answer
 * names no other address.
 */
#include "peer/stun_responder.hpp"

#include "wire/stun_message.hpp"

namespace testpeer {
namespace {

namespace stun = testtool::stun;

constexpr std::size_t max_request = 548;

bool same_ip(const platform::IpAddress& a, const platform::IpAddress& b) {
    return platform::ip_key(a) == platform::ip_key(b);
}

std::uint16_t other_port(std::uint16_t port) { return port == stun_port ? stun_other_port : stun_port; }

}  // namespace

std::string stun_counts_text(const StunCounts& c) {
    return "stun: answered " + std::to_string(c.answered) + ", changed " + std::to_string(c.changed) +
           ", rate limit " + std::to_string(c.rate_limited) + ", ignored " + std::to_string(c.ignored);
}

std::optional<platform::IpAddress> StunResponder::other_ip(const platform::IpAddress& ip) const {
    if (!settings_.primary || !settings_.secondary) return std::nullopt;
    if (same_ip(ip, *settings_.primary)) return settings_.secondary;
    if (same_ip(ip, *settings_.secondary)) return settings_.primary;
    return std::nullopt;
}

std::vector<platform::udp::Outgoing> StunResponder::on_datagram(const platform::udp::Datagram& d,
                                                                Clock::time_point now) {
    std::optional<stun::Message> request;
    if (d.bytes.size() <= max_request && d.source.port != 0) request = stun::decode(d.bytes);
    if (!request || request->type != stun::binding_request || !request->unknown_required.empty()) {
        ++counts_.ignored;
        return {};
    }
    const std::optional<platform::IpAddress> other = other_ip(d.local);
    // Bits other than the two change flags are dropped, so a request carrying only those is
    // answered as a plain one.
    const std::uint32_t change = request->change_request.value_or(0) & (stun::change_ip | stun::change_port);
    // Even a change of port alone needs the address pair.
    if (change != 0 && !other) {
        ++counts_.ignored;
        return {};
    }
    // A source over its own rate is turned away before the total is asked, so it takes nothing
    // from the shared budget. One fixed address keys the total, which makes all sources count
    // together.
    if (!limiter_.allow(d.source.ip, now) || !total_.allow(platform::IpAddress{}, now)) {
        ++counts_.rate_limited;
        return {};
    }

    const platform::IpAddress from_ip = (change & stun::change_ip) != 0 ? *other : d.local;
    const std::uint16_t from_port = (change & stun::change_port) != 0 ? other_port(d.port) : d.port;
    stun::Message answer;
    answer.type = stun::binding_success;
    answer.transaction = request->transaction;
    answer.xor_mapped = d.source;
    if (!d.source.ip.v6) answer.mapped = d.source;  // kept within the answer's bound for IPv6
    answer.response_origin = platform::SocketAddress{from_ip, from_port};
    // The opposite of the arrival address and port, whatever change was asked: a request to the
    // primary on 3478 names the secondary on 3479.
    if (other) answer.other_address = platform::SocketAddress{*other, other_port(d.port)};
    answer.fingerprint = true;
    std::string bytes = stun::encode(answer);
    if (bytes.size() > stun_max_answer) {
        ++counts_.ignored;
        return {};
    }
    ++counts_.answered;
    if (change != 0) ++counts_.changed;
    return {{d.source, from_ip, std::move(bytes), from_port}};
}

}  // namespace testpeer
