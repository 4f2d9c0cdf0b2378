#pragma once
// The key under which the peer's limits count a source address. Anyone with IPv6 gets a whole
// /64 (and often more), so an IPv6 address counts by its first 64 bits; an IPv4-mapped IPv6
// address counts as the IPv4 address it carries; an IPv4 address counts whole.
#include "platform/ip_text.hpp"

namespace testpeer {

using SourceKey = platform::IpKey;

SourceKey source_key(const platform::IpAddress& ip);

}  // namespace testpeer
