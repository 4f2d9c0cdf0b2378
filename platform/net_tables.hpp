#pragma once
// Readers of what the system tells about its own network: Linux's /proc/net tables and the
// facts that decide an interface's kind, and the choice among Windows' adapters. Pure
// functions over text and plain structures; platform/net_info.cpp gathers their input.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_text.hpp"

namespace platform::netinfo {

enum class InterfaceKind { wired, wifi, other };

// "wired", "wifi" or "other".
std::string_view kind_text(InterfaceKind kind);

struct DefaultRoute {
    std::string interface_name;
    IpAddress gateway;
    std::uint32_t metric = 0;
};

// The usable default routes (up, via a gateway, destination and mask all zero) of
// /proc/net/route, in table order. The addresses are the kernel's words printed in hex in
// the machine's byte order; lines that do not read are passed over.
std::vector<DefaultRoute> ipv4_default_routes(std::string_view proc_net_route);

// The same for /proc/net/ipv6_route (destination ::/0 with a next hop).
std::vector<DefaultRoute> ipv6_default_routes(std::string_view proc_net_ipv6_route);

// The route to use: the lowest metric among those on interface_name when there are any, else
// among all; the first of equals. nullopt when there is none.
std::optional<DefaultRoute> pick_default_route(const std::vector<DefaultRoute>& routes,
                                               std::string_view interface_name);

// A global unicast IPv6 address (2000::/3), Teredo's 2001::/32 aside.
bool is_global_ipv6(const IpAddress& ip);

// Whether /proc/net/if_inet6 lists a global IPv6 address.
bool has_global_ipv6(std::string_view proc_net_if_inet6);

struct WirelessLine {
    std::string interface_name;
    std::optional<int> level_dbm;  // only when the driver reports dBm (a negative level)
};

// The interfaces of /proc/net/wireless (two header lines, then "IF: status link level ...").
std::vector<WirelessLine> wireless_lines(std::string_view proc_net_wireless);

// A signal in dBm as a quality from 0 to 100, the scale Windows reports: -100 dBm and below
// 0, -50 dBm and above 100, linear between.
int signal_quality_from_dbm(int dbm);

// What /sys/class/net/IF tells: a wireless or phy80211 entry, its ARP hardware type, and
// whether a device backs it.
struct LinuxInterfaceFacts {
    bool wireless = false;
    std::optional<int> arp_type;
    bool has_device = false;
};

// Wi-Fi when wireless; wired for an Ethernet interface (ARP type 1) that a device backs;
// every other interface (veth, bridge, tunnel, loopback) is other.
InterfaceKind linux_interface_kind(const LinuxInterfaceFacts& facts);

// One adapter as GetAdaptersAddresses reports it.
struct Adapter {
    std::string name;      // AdapterName: the GUID in braces
    std::string friendly;  // FriendlyName, UTF-8
    std::uint32_t if_index = 0;       // IPv4
    std::uint32_t ipv6_if_index = 0;
    std::uint32_t if_type = 0;        // IANA ifType
    bool up = false;
    std::vector<IpAddress> unicast;
    std::vector<IpAddress> gateways;
};

// The adapter the local address belongs to: the one with the interface index (either
// family's), else the one that holds the address, else the first that is up and has a
// gateway. nullptr when none fits.
const Adapter* pick_adapter(const std::vector<Adapter>& adapters,
                            std::optional<std::uint32_t> if_index,
                            const std::optional<IpAddress>& local);

// Ethernet (6) is wired, IEEE 802.11 (71) Wi-Fi, the rest other.
InterfaceKind windows_interface_kind(std::uint32_t if_type);

// The adapter's first gateway of the family (v6 or not), else its first gateway.
std::optional<IpAddress> adapter_gateway(const Adapter& adapter, bool v6);

// Whether an adapter that is up holds a global IPv6 address.
bool any_global_ipv6(const std::vector<Adapter>& adapters);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (hex of either case) as a GUID's 16 bytes in the
// memory order of Windows' GUID structure; nullopt for anything else.
std::optional<std::array<std::uint8_t, 16>> parse_guid(std::string_view text);

}  // namespace platform::netinfo
