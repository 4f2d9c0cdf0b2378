#pragma once
// What this PC knows of its own network towards one host: the local address a connected UDP
// socket gets (no datagram is sent), the interface that holds it and its kind, the default
// gateway, the Wi-Fi signal where the system reports one, and whether IPv6 is configured.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net_tables.hpp"

namespace platform::netinfo {

struct NetInfo {
    std::optional<std::string> local_address;
    std::optional<std::string> interface_name;
    std::optional<InterfaceKind> kind;
    std::optional<std::string> gateway;
    std::optional<int> wifi_signal;    // 0 to 100
    std::optional<int> wifi_rssi_dbm;
    std::optional<bool> ipv6;
    std::optional<std::string> error;  // why the local address is unknown
};

// Looks it up now for "host:port" (as udp::dial takes it); never fails as a whole: unknown
// parts stay empty, and error holds the dial error when there is no local address.
NetInfo read_net_info(std::string_view host_port);

}  // namespace platform::netinfo
