/*
 * Answers size test requests only as far as the source has paid for them in bytes. A datagram has
 * to be readable and within two rate limits before its length is credited, and only then is an
 * answer built and weighed against the credit. Sources silent for long leave the rate and credit
 * tables through prune.
 */
#include "peer/sip_size_service.hpp"

#include <algorithm>

#include "wire/sip_size_messages.hpp"

namespace testpeer {

std::string size_counts_text(const SizeCounts& c) {
    return "size test: answered " + std::to_string(c.answered) + ", refused " +
           std::to_string(c.refused_rate + c.refused_credit) + " (rate limit " +
           std::to_string(c.refused_rate) + ", credit " + std::to_string(c.refused_credit) +
           "), unreadable " + std::to_string(c.unreadable);
}

SizeService::SizeService(SizeServiceSettings settings)
    : settings_(settings), per_source_(settings.per_source), in_all_(settings.in_all) {}

std::size_t SizeService::credit(const platform::IpAddress& source, Clock::time_point now) const {
    const auto found = credit_.find(platform::ip_key(source));
    // A lapsed entry counts as none even while it still sits in the table, since only prune
    // removes it.
    if (found == credit_.end() || now - found->second.last >= settings_.credit_lapse) return 0;
    return found->second.bytes;
}

void SizeService::prune(Clock::time_point now) {
    per_source_.prune(now);
    in_all_.prune(now);
    std::erase_if(credit_, [&](const auto& entry) {
        return now - entry.second.last >= settings_.credit_lapse;
    });
}

std::optional<SizeAnswer> SizeService::on_datagram(std::string_view datagram,
                                                   const platform::SocketAddress& source,
                                                   Clock::time_point now) {
    const std::optional<wire::SizeField> field = wire::size_field_of(datagram);
    if (datagram.size() > wire::size_test_max || !field) {
        ++counts_.unreadable;
        return std::nullopt;
    }
    // The second limiter is always asked with the same empty address, so all sources share its one
    // bucket. A source over its own rate is stopped first and takes nothing from that bucket.
    if (!per_source_.allow(source.ip, now) || !in_all_.allow(platform::IpAddress{}, now)) {
        ++counts_.refused_rate;
        return std::nullopt;
    }

    const platform::IpKey key = platform::ip_key(source.ip);
    auto found = credit_.find(key);
    if (found == credit_.end()) {
        if (credit_.size() >= settings_.max_sources) prune(now);
        // Still full after pruning means that each entry is live; a new source is turned away
        // rather than a live one losing its credit.
        if (credit_.size() >= settings_.max_sources) {
            ++counts_.refused_rate;
            return std::nullopt;
        }
        found = credit_.emplace(key, Credit{0, now}).first;
    }
    Credit& held = found->second;
    // Must come before last is renewed, or old credit would never lapse.
    if (now - held.last >= settings_.credit_lapse) held.bytes = 0;
    held.last = now;
    // Added before the answer is weighed, so a request counts towards its own answer. Starting
    // from nothing, 500-byte requests for a 1200-byte answer are refused at 500 and 1000, then
    // answered at 1500, leaving 300.
    held.bytes = std::min(settings_.credit_limit, held.bytes + datagram.size());

    std::optional<SizeAnswer> answer;
    switch (field->kind) {
        case wire::SizeKind::up:
            answer = SizeAnswer{wire::size_ack(datagram, field->seq), false};
            break;
        case wire::SizeKind::down:
            if (std::optional<std::string> bytes = wire::size_answer(datagram, field->seq, field->size)) {
                answer = SizeAnswer{std::move(*bytes), field->dont_fragment};
            } else {
                ++counts_.unreadable;
            }
            break;
        default:
            break;  // credit: never answered; ack and answer come from the peer itself
    }
    if (!answer) return std::nullopt;
    if (answer->bytes.size() > held.bytes) {
        ++counts_.refused_credit;
        return std::nullopt;
    }
    held.bytes -= answer->bytes.size();
    ++counts_.answered;
    return answer;
}

}  // namespace testpeer
