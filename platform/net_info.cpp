/*
 * Collects what the system knows of its network on the way to one host. read_net_info dials a UDP
 * socket for the local and peer address and hands them to the gather of the platform built for: on
 * Linux it reads /proc and /sys, on Windows it asks the IP Helper and WLAN functions. Choosing
 * among routes or adapters is left to net_tables. A source that fails leaves its field empty while
 * the rest is still filled, even after a failed dial.
 */
#include "platform/net_info.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/sockaddr.hpp"
#include "platform/udp_socket.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <wlanapi.h>

#include "platform/wide_text.hpp"
#else
#include <ifaddrs.h>
#include <sys/stat.h>
#endif

namespace platform::netinfo {
namespace {

struct Dialed {
    std::optional<SocketAddress> local;
    std::optional<SocketAddress> peer;
    std::optional<std::string> error;
};

// Connecting a UDP socket only chooses the route and the local address: nothing is sent.
Dialed dial_towards(std::string_view host_port) {
    Dialed d;
    Result<udp::Socket> socket = udp::dial(host_port);
    if (!socket) {
        d.error = socket.error();
        return d;
    }
    d.local = socket->local_address();
    d.peer = socket->peer_address();
    return d;
}

#ifndef _WIN32

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0. nullopt means the file could not be opened.
std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The name of the interface that holds the address.
std::optional<std::string> interface_holding(const IpAddress& ip) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        sockaddr_storage ss{};
        // Each family is copied by the size of its own structure, since the entry may hold no more
        // bytes than that; copying a whole sockaddr_storage could read past it.
        if (a->ifa_addr->sa_family == AF_INET) {
            std::memcpy(&ss, a->ifa_addr, sizeof(sockaddr_in));
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            std::memcpy(&ss, a->ifa_addr, sizeof(sockaddr_in6));
        } else {
            continue;
        }
        const SocketAddress held = net::from_sockaddr(ss);
        // The family is compared too, because an IPv4 address fills only the first four bytes. The
        // name is copied into found, so it outlives freeifaddrs.
        if (held.ip.v6 == ip.v6 && held.ip.bytes == ip.bytes) found = a->ifa_name;
    }
    ::freeifaddrs(list);
    return found;
}

LinuxInterfaceFacts interface_facts(const std::string& name) {
    const std::string dir = "/sys/class/net/" + name;
    LinuxInterfaceFacts facts;
    facts.wireless = exists(dir + "/wireless") || exists(dir + "/phy80211");
    facts.has_device = exists(dir + "/device");
    if (std::optional<std::string> type = read_text(dir + "/type")) {
        try {
            // The file holds a number and a line break; stoi stops at the break. Text it cannot
            // convert throws, and arp_type then keeps its default.
            facts.arp_type = std::stoi(*type);
        } catch (const std::exception&) {
        }
    }
    return facts;
}

NetInfo gather(const Dialed& d) {
    NetInfo info;
    info.error = d.error;
    const bool v6 = d.local && d.local->ip.v6 && !d.local->ip.is_v4_like();
    std::vector<DefaultRoute> routes;
    if (std::optional<std::string> table = read_text(v6 ? "/proc/net/ipv6_route" : "/proc/net/route")) {
        routes = v6 ? ipv6_default_routes(*table) : ipv4_default_routes(*table);
    }
    if (d.local) {
        info.local_address = ip_text(d.local->ip);
        info.interface_name = interface_holding(d.local->ip);
    }
    // An empty name matches no route, so the lowest metric of all decides, and that route then
    // supplies the interface name too.
    std::optional<DefaultRoute> route = pick_default_route(routes, info.interface_name.value_or(""));
    if (!info.interface_name && route) info.interface_name = route->interface_name;
    if (route) info.gateway = ip_text(route->gateway);
    if (info.interface_name) {
        info.kind = linux_interface_kind(interface_facts(*info.interface_name));
        if (std::optional<std::string> wireless = read_text("/proc/net/wireless")) {
            for (const WirelessLine& w : wireless_lines(*wireless)) {
                if (w.interface_name != *info.interface_name) continue;
                info.kind = InterfaceKind::wifi;
                info.wifi_rssi_dbm = w.level_dbm;
                if (w.level_dbm) info.wifi_signal = signal_quality_from_dbm(*w.level_dbm);
            }
        }
    }
    // Without the file the kernel has no IPv6 at all.
    std::optional<std::string> inet6 = read_text("/proc/net/if_inet6");
    info.ipv6 = inet6 && has_global_ipv6(*inet6);
    return info;
}

#else

IpAddress from_socket_address(const SOCKET_ADDRESS& sa) {
    sockaddr_storage ss{};
    // An address that is absent or longer than the storage is not copied; from_sockaddr then gets
    // a zeroed structure.
    if (sa.lpSockaddr && sa.iSockaddrLength > 0 &&
        static_cast<std::size_t>(sa.iSockaddrLength) <= sizeof ss) {
        std::memcpy(&ss, sa.lpSockaddr, static_cast<std::size_t>(sa.iSockaddrLength));
    }
    return net::from_sockaddr(ss).ip;
}

std::vector<Adapter> adapters() {
    const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST |
                        GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> buffer(16 * 1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size, and the next round
    // resizes to it. The list can grow between two calls, hence more than one retry; if the third
    // attempt overflows too, the result is an empty list.
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    std::vector<Adapter> out;
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        Adapter adapter;
        adapter.name = a->AdapterName ? a->AdapterName : "";
        if (a->FriendlyName) adapter.friendly = wide::to_utf8(a->FriendlyName);
        adapter.if_index = a->IfIndex;
        adapter.ipv6_if_index = a->Ipv6IfIndex;
        adapter.if_type = a->IfType;
        adapter.up = a->OperStatus == IfOperStatusUp;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            adapter.unicast.push_back(from_socket_address(u->Address));
        }
        for (auto* g = a->FirstGatewayAddress; g; g = g->Next) {
            adapter.gateways.push_back(from_socket_address(g->Address));
        }
        out.push_back(std::move(adapter));
    }
    return out;
}

// The signal of the Wi-Fi adapter's current connection, through wlanapi.dll where the system
// has it (a server without the WLAN service may not); nothing when it is not connected.
void wifi_signal(const std::string& adapter_name, NetInfo& info) {
    // The adapter name is a GUID in braces. parse_guid returns its bytes in the memory layout of
    // GUID, so they can be copied as they are.
    std::optional<std::array<std::uint8_t, 16>> bytes = parse_guid(adapter_name);
    if (!bytes) return;
    GUID guid;
    std::memcpy(&guid, bytes->data(), sizeof guid);
    // Loaded at run time so that the program starts on systems without the library; the flag
    // limits the search to the system directory.
    HMODULE dll = ::LoadLibraryExW(L"wlanapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return;
    using OpenFn = DWORD(WINAPI*)(DWORD, PVOID, PDWORD, PHANDLE);
    using CloseFn = DWORD(WINAPI*)(HANDLE, PVOID);
    using QueryFn = DWORD(WINAPI*)(HANDLE, const GUID*, WLAN_INTF_OPCODE, PVOID, PDWORD, PVOID*,
                                   PWLAN_OPCODE_VALUE_TYPE);
    using FreeFn = VOID(WINAPI*)(PVOID);
    auto open = reinterpret_cast<OpenFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "WlanOpenHandle")));
    auto close = reinterpret_cast<CloseFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "WlanCloseHandle")));
    auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "WlanQueryInterface")));
    auto release = reinterpret_cast<FreeFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "WlanFreeMemory")));
    HANDLE client = nullptr;
    DWORD version = 0;
    // All four functions must be found before a handle is opened, so that it can be closed and the
    // query results freed.
    if (open && close && query && release && open(2, nullptr, &version, &client) == ERROR_SUCCESS) {
        DWORD size = 0;
        void* data = nullptr;
        if (query(client, &guid, wlan_intf_opcode_current_connection, nullptr, &size, &data,
                  nullptr) == ERROR_SUCCESS && data && size >= sizeof(WLAN_CONNECTION_ATTRIBUTES)) {
            const auto* attributes = static_cast<const WLAN_CONNECTION_ATTRIBUTES*>(data);
            if (attributes->isState == wlan_interface_state_connected) {
                info.wifi_signal = static_cast<int>(attributes->wlanAssociationAttributes.wlanSignalQuality);
            }
        }
        if (data) release(data);
        // Cleared after the release, so that when the second query is skipped or fails, the
        // release below does not free the same block again.
        data = nullptr;
        if (info.wifi_signal &&
            query(client, &guid, wlan_intf_opcode_rssi, nullptr, &size, &data, nullptr) == ERROR_SUCCESS &&
            data && size >= sizeof(LONG)) {
            info.wifi_rssi_dbm = static_cast<int>(*static_cast<const LONG*>(data));
        }
        if (data) release(data);
        close(client, nullptr);
    }
    ::FreeLibrary(dll);
}

NetInfo gather(const Dialed& d) {
    NetInfo info;
    info.error = d.error;
    std::optional<std::uint32_t> index;
    std::optional<IpAddress> local;
    if (d.local && d.peer) {
        info.local_address = ip_text(d.local->ip);
        local = d.local->ip;
        sockaddr_storage ss{};
        net::to_sockaddr(*d.peer, ss);
        DWORD best = 0;
        // The index of the interface the system would use towards the peer. If the lookup fails it
        // stays empty, and pick_adapter goes by the local address.
        if (::GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&ss), &best) == NO_ERROR) index = best;
    }
    const std::vector<Adapter> list = adapters();
    if (const Adapter* a = pick_adapter(list, index, local)) {
        // The friendly name is for showing; wifi_signal below needs a->name, which holds the GUID.
        info.interface_name = a->friendly.empty() ? a->name : a->friendly;
        info.kind = windows_interface_kind(a->if_type);
        if (std::optional<IpAddress> g = adapter_gateway(*a, local && local->v6 && !local->is_v4_like())) {
            info.gateway = ip_text(*g);
        }
        if (info.kind == InterfaceKind::wifi) wifi_signal(a->name, info);
    }
    info.ipv6 = any_global_ipv6(list);
    return info;
}

#endif

}  // namespace

NetInfo read_net_info(std::string_view host_port) {
    return gather(dial_towards(host_port));
}

}  // namespace platform::netinfo
