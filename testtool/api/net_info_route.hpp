#pragma once
// GET /netInfo: what this PC knows of its own network towards the test peer, as one JSON
// document: LocalAddress (the address a UDP socket connected to the peer's SIP port gets; no
// datagram is sent), Interface, InterfaceKind ("wired", "wifi", "other"), Gateway,
// WifiSignal (0 to 100), WifiRssiDbm, Ipv6 (a global IPv6 address is configured) and Error;
// null for what is not known.
#include <cstdint>
#include <string>

#include "platform/http_types.hpp"
#include "platform/net_info.hpp"

namespace testtool {

struct NetInfoSettings {
    std::string udp_test_host;
    std::uint16_t peer_port = 5060;
};

// The document, keys in the order above.
std::string net_info_json(const platform::netinfo::NetInfo& info);

platform::http::Handler net_info(NetInfoSettings settings);

}  // namespace testtool
