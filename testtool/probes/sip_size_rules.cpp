#include "testtool/probes/sip_size_rules.hpp"

#include <algorithm>

namespace testtool {

const std::vector<std::size_t>& sip_test_sizes() {
    static const std::vector<std::size_t> sizes{500, 1000, 1300, 1400, 1472, 1500, 2000, 4000, 8000};
    return sizes;
}

std::size_t ip_udp_overhead(bool v6) { return v6 ? 48 : 28; }

std::size_t credit_datagrams(std::size_t size, std::size_t pass) {
    if (pass == 0 || size <= pass) return 0;
    return (size - pass + pass - 1) / pass;
}

std::vector<std::size_t> mtu_first_round() {
    std::vector<std::size_t> sizes;
    for (std::size_t s = 1200; s <= 1500; s += 50) sizes.push_back(s);
    return sizes;
}

std::vector<std::size_t> mtu_second_round(std::size_t passed) {
    std::vector<std::size_t> sizes;
    for (std::size_t s = passed + 7; s < passed + 50 && s <= 1500; s += 7) sizes.push_back(s);
    return sizes;
}

std::optional<std::size_t> largest(const std::set<std::size_t>& passed) {
    if (passed.empty()) return std::nullopt;
    return *passed.rbegin();
}

std::string up_verdict(const std::optional<wire::SizeReply>& ack, std::size_t sent_size,
                       const std::string& sent_digest) {
    if (!ack) return "lost";
    return ack->field.size == sent_size && ack->field.digest == sent_digest ? "ok" : "changed";
}

std::string down_verdict(const std::optional<wire::SizeReply>& answer, std::size_t asked) {
    if (!answer) return "lost";
    return answer->intact && answer->field.size == asked ? "ok" : "changed";
}

std::optional<std::size_t> largest_ok(const std::vector<SizeVerdicts>& rows) {
    std::optional<std::size_t> best;
    for (const SizeVerdicts& r : rows) {
        if (r.verdict == "ok" && (!best || r.size > *best)) best = r.size;
    }
    return best;
}

std::optional<bool> fragments_pass(const std::vector<SizeVerdicts>& rows, std::size_t unfragmented) {
    const bool any = std::any_of(rows.begin(), rows.end(),
                                 [](const SizeVerdicts& r) { return r.verdict != "lost"; });
    if (!any) return std::nullopt;
    return std::any_of(rows.begin(), rows.end(), [&](const SizeVerdicts& r) {
        return r.size > unfragmented && r.verdict == "ok";
    });
}

}  // namespace testtool
