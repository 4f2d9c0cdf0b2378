/*
 * Answers fingerprint requests with one fixed fingerprint, set at construction. Each datagram
 * passes a limit for its source and a shared one before it is read, and ends in exactly one of
 * three counters.
 */
#include "peer/tls_fingerprint_service.hpp"

#include "wire/tls_fingerprint_messages.hpp"

namespace testpeer {

std::string fingerprint_counts_text(const FingerprintCounts& c) {
    return "tls fingerprint: answered " + std::to_string(c.answered) + ", refused " +
           std::to_string(c.refused) + ", unreadable " + std::to_string(c.unreadable);
}

FingerprintService::FingerprintService(FingerprintSettings settings, std::string fingerprint)
    : fingerprint_(std::move(fingerprint)), per_source_(settings.per_source), in_all_(settings.in_all) {}

std::optional<std::string> FingerprintService::on_datagram(std::string_view datagram,
                                                           const platform::IpAddress& source,
                                                           Clock::time_point now) {
    // The shared limit is asked only once the source's own has agreed, so datagrams refused there
    // do not draw on it.
    if (!per_source_.allow(source, now) || !in_all_.allow(platform::IpAddress{}, now)) {
        ++counts_.refused;
        return std::nullopt;
    }
    std::optional<std::string> answer = wire::fingerprint_answer(datagram, fingerprint_);
    // The conditional yields the counter itself, so the increment lands in counts_.
    ++(answer ? counts_.answered : counts_.unreadable);
    return answer;
}

void FingerprintService::prune(Clock::time_point now) {
    per_source_.prune(now);
    in_all_.prune(now);
}

}  // namespace testpeer
