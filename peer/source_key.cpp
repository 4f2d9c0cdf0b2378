/*
 * Normalises an address, then builds and trims its key.
 */
#include "peer/source_key.hpp"

#include <algorithm>

namespace testpeer {

SourceKey source_key(const platform::IpAddress& ip) {
    // IPv4-mapped addresses all have the same first 64 bits, so the trimming below would count
    // them as one source.
    if (ip.v6 && ip.is_v4_like()) {
        return platform::ip_key(platform::IpAddress::v4_of(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]));
    }
    SourceKey key = platform::ip_key(ip);
    if (ip.v6) std::fill(key.begin() + 1 + 8, key.end(), std::uint8_t{0});
    return key;
}

}  // namespace testpeer
