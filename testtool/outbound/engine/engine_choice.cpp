#include "testtool/outbound/engine/engine_choice.hpp"

#include <algorithm>

#include "platform/host_port.hpp"

namespace testtool {

std::size_t engine_count(std::size_t setting, unsigned cores) {
    if (setting > 0) return setting;
    return std::clamp<std::size_t>(cores, 1, max_engines);
}

std::string pool_key(const OutboundRequest& request, const RoutePlan& route) {
    std::string key;
    if (route.proxy) {
        key = route.proxy->curl_url();
        if (route.absolute_form) return key;
        key += ' ';
    }
    const platform::HostPort hp = platform::split_optional_port(request.host);
    std::string port(hp.port);
    if (port.empty()) port = request.scheme == "https" ? "443" : "80";
    key += request.scheme;
    key += "://";
    key += hp.host;
    key += ':';
    key += port;
    return key;
}

std::uint64_t key_hash(std::string_view key) {
    // FNV-1a, 64 bits.
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

std::size_t least_loaded(std::span<const std::size_t> loads, std::size_t start) {
    if (loads.empty()) return 0;
    std::size_t best = start % loads.size();
    for (std::size_t step = 1; step < loads.size(); ++step) {
        const std::size_t i = (start + step) % loads.size();
        if (loads[i] < loads[best]) best = i;
    }
    return best;
}

}  // namespace testtool
