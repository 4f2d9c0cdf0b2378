/*
 * Turns the text of Linux's network tables and the adapter lists of Windows into typed values, and
 * picks the route or adapter that applies. The functions do no I/O: callers pass in whole file
 * contents or structs. Text is cut into lines and fields that are views of the caller's buffer,
 * and names that are kept are copied out. A table line that does not parse is skipped without an
 * error, which also disposes of the header lines.
 */
#include "platform/net_tables.hpp"

#include <algorithm>
#include <bit>
#include <charconv>

namespace platform::netinfo {
namespace {

// Splits at runs of spaces, tabs and carriage returns, so no field is empty. The views point into
// line and are valid only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // from_chars stops at the first character that does not fit, so ptr must have reached the end:
    // "12x" is refused, not read as 12. Overflow shows in ec.
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    return parse_number<std::uint32_t>(text, 16);
}

// 32 hex digits as an IPv6 address, byte by byte in network order.
std::optional<IpAddress> hex_ipv6(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    IpAddress ip;
    ip.v6 = true;
    for (std::size_t i = 0; i < 16; ++i) {
        std::optional<std::uint8_t> b = parse_number<std::uint8_t>(text.substr(2 * i, 2), 16);
        if (!b) return std::nullopt;
        ip.bytes[i] = *b;
    }
    return ip;
}

constexpr std::uint32_t route_up = 0x1;
constexpr std::uint32_t route_gateway = 0x2;

}  // namespace

std::string_view kind_text(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::wired: return "wired";
        case InterfaceKind::wifi: return "wifi";
        case InterfaceKind::other: break;
    }
    return "other";
}

std::vector<DefaultRoute> ipv4_default_routes(std::string_view proc_net_route) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    std::vector<DefaultRoute> out;
    for (std::string_view line : lines(proc_net_route)) {
        std::vector<std::string_view> f = fields(line);
        if (f.size() < 8) continue;
        std::optional<std::uint32_t> dest = hex32(f[1]);
        std::optional<std::uint32_t> gateway = hex32(f[2]);
        std::optional<std::uint32_t> flags = parse_number<std::uint32_t>(f[3], 16);
        std::optional<std::uint32_t> metric = parse_number<std::uint32_t>(f[6], 10);
        std::optional<std::uint32_t> mask = hex32(f[7]);
        if (!dest || !gateway || !flags || !metric || !mask) continue;  // the header, or noise
        // A default route has destination and mask 0; the mask is checked because a narrower route
        // can also start at 0.0.0.0. A route without a gateway, as on a point-to-point link, is
        // left out.
        if (*dest != 0 || *mask != 0 || *gateway == 0) continue;
        if ((*flags & (route_up | route_gateway)) != (route_up | route_gateway)) continue;
        // The word as the kernel holds it (network order in memory), printed as a number.
        std::uint32_t g = *gateway;
        if constexpr (std::endian::native == std::endian::little) {
            g = ((g & 0xffu) << 24) | ((g & 0xff00u) << 8) | ((g >> 8) & 0xff00u) | (g >> 24);
        }
        out.push_back({std::string(f[0]),
                       IpAddress::v4_of(static_cast<std::uint8_t>(g >> 24),
                                        static_cast<std::uint8_t>(g >> 16),
                                        static_cast<std::uint8_t>(g >> 8),
                                        static_cast<std::uint8_t>(g)),
                       *metric});
    }
    return out;
}

std::vector<DefaultRoute> ipv6_default_routes(std::string_view proc_net_ipv6_route) {
    // dest dest_len src src_len next_hop metric refcnt use flags iface (hex but the name)
    std::vector<DefaultRoute> out;
    for (std::string_view line : lines(proc_net_ipv6_route)) {
        std::vector<std::string_view> f = fields(line);
        if (f.size() < 10) continue;
        std::optional<IpAddress> dest = hex_ipv6(f[0]);
        std::optional<std::uint32_t> dest_len = parse_number<std::uint32_t>(f[1], 16);
        std::optional<IpAddress> next_hop = hex_ipv6(f[4]);
        // Unlike in the IPv4 table, the metric is hexadecimal here: 00000400 is 1024.
        std::optional<std::uint32_t> metric = hex32(f[5]);
        std::optional<std::uint32_t> flags = hex32(f[8]);
        if (!dest || !dest_len || !next_hop || !metric || !flags) continue;
        if (*dest_len != 0 || !dest->is_unspecified() || next_hop->is_unspecified()) continue;
        if ((*flags & (route_up | route_gateway)) != (route_up | route_gateway)) continue;
        if (f[9] == "lo") continue;  // the kernel's unreachable default lives on lo
        out.push_back({std::string(f[9]), *next_hop, *metric});
    }
    return out;
}

// Routes of the named interface go first; if it has none, or the name is empty, all routes
// compete. The lowest metric wins, and of equal ones the first in the table, since only a smaller
// one replaces best.
std::optional<DefaultRoute> pick_default_route(const std::vector<DefaultRoute>& routes,
                                               std::string_view interface_name) {
    const bool on_interface = std::any_of(routes.begin(), routes.end(), [&](const DefaultRoute& r) {
        return r.interface_name == interface_name;
    });
    const DefaultRoute* best = nullptr;
    for (const DefaultRoute& r : routes) {
        if (on_interface && r.interface_name != interface_name) continue;
        if (!best || r.metric < best->metric) best = &r;
    }
    if (!best) return std::nullopt;
    return *best;
}

bool is_global_ipv6(const IpAddress& ip) {
    if (!ip.v6 || ip.is_v4_like()) return false;
    // The top three bits must be 001, which is 2000::/3. Link-local fe80:: and unique local fd00::
    // both leave 0xe0 after the mask and fail.
    if ((ip.bytes[0] & 0xe0) != 0x20) return false;
    // 2001:0::/32 is Teredo, IPv6 tunnelled through IPv4, and does not count as global IPv6 here.
    const bool teredo = ip.bytes[0] == 0x20 && ip.bytes[1] == 0x01 && ip.bytes[2] == 0 && ip.bytes[3] == 0;
    return !teredo;
}

bool has_global_ipv6(std::string_view proc_net_if_inet6) {
    for (std::string_view line : lines(proc_net_if_inet6)) {
        std::vector<std::string_view> f = fields(line);
        if (f.empty()) continue;
        std::optional<IpAddress> ip = hex_ipv6(f[0]);
        if (ip && is_global_ipv6(*ip)) return true;
    }
    return false;
}

std::vector<WirelessLine> wireless_lines(std::string_view proc_net_wireless) {
    // "wlan0: 0000   54.  -56.  -256  ..." after two header lines.
    std::vector<WirelessLine> out;
    for (std::string_view line : lines(proc_net_wireless)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::vector<std::string_view> name = fields(line.substr(0, colon));
        if (name.size() != 1 || name[0].find('|') != std::string_view::npos) continue;
        std::vector<std::string_view> f = fields(line.substr(colon + 1));
        if (f.size() < 3) continue;
        WirelessLine w{std::string(name[0]), std::nullopt};
        std::string_view level = f[2];
        if (!level.empty() && level.back() == '.') level.remove_suffix(1);
        std::optional<int> value = parse_number<int>(level, 10);
        // Only -255 to -1 is taken as dBm. For another value the line is kept without a level,
        // since it still tells gather that the interface is wireless.
        if (value && *value < 0 && *value > -256) w.level_dbm = *value;
        out.push_back(std::move(w));
    }
    return out;
}

int signal_quality_from_dbm(int dbm) {
    // Linear from -100 dBm (0) to -50 dBm (100) and clamped beyond: -56 gives 2 * 44 = 88.
    return std::clamp(2 * (dbm + 100), 0, 100);
}

InterfaceKind linux_interface_kind(const LinuxInterfaceFacts& facts) {
    if (facts.wireless) return InterfaceKind::wifi;
    // Virtual interfaces such as bridges can report type 1 too, so a device entry is also required
    // before an interface counts as wired.
    if (facts.arp_type == 1 && facts.has_device) return InterfaceKind::wired;
    return InterfaceKind::other;
}

// Tries the interface index first, then the adapter that holds the local address, then the first
// one that is up and has a gateway. The pointer refers into adapters, so the vector must outlive
// it unchanged; it is null when nothing fits.
const Adapter* pick_adapter(const std::vector<Adapter>& adapters,
                            std::optional<std::uint32_t> if_index,
                            const std::optional<IpAddress>& local) {
    if (if_index && *if_index != 0) {
        for (const Adapter& a : adapters) {
            // An adapter has separate indexes for IPv4 and IPv6, and one not in use is 0, which is
            // why 0 is not searched for.
            if (a.if_index == *if_index || a.ipv6_if_index == *if_index) return &a;
        }
    }
    if (local) {
        for (const Adapter& a : adapters) {
            for (const IpAddress& ip : a.unicast) {
                if (ip.v6 == local->v6 && ip.bytes == local->bytes) return &a;
            }
        }
    }
    for (const Adapter& a : adapters) {
        if (a.up && !a.gateways.empty()) return &a;
    }
    return nullptr;
}

InterfaceKind windows_interface_kind(std::uint32_t if_type) {
    if (if_type == 6) return InterfaceKind::wired;
    if (if_type == 71) return InterfaceKind::wifi;
    return InterfaceKind::other;
}

// Prefers a gateway of the family asked for; without one it returns the first of the other family,
// and nullopt only when the adapter has no gateway.
std::optional<IpAddress> adapter_gateway(const Adapter& adapter, bool v6) {
    for (const IpAddress& g : adapter.gateways) {
        if (g.v6 == v6) return g;
    }
    if (adapter.gateways.empty()) return std::nullopt;
    return adapter.gateways.front();
}

bool any_global_ipv6(const std::vector<Adapter>& adapters) {
    return std::any_of(adapters.begin(), adapters.end(), [](const Adapter& a) {
        return a.up && std::any_of(a.unicast.begin(), a.unicast.end(), is_global_ipv6);
    });
}

std::optional<std::array<std::uint8_t, 16>> parse_guid(std::string_view text) {
    // {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}; Data1 to Data3 are little-endian in memory.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
    std::string_view body = text.substr(1, 36);
    if (body[8] != '-' || body[13] != '-' || body[18] != '-' || body[23] != '-') return std::nullopt;
    std::string hex;
    for (char c : body) {
        if (c != '-') hex += c;
    }
    if (hex.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> in{};
    for (std::size_t i = 0; i < 16; ++i) {
        std::string_view pair = std::string_view(hex).substr(2 * i, 2);
        std::optional<std::uint8_t> b = parse_number<std::uint8_t>(pair, 16);
        if (!b) return std::nullopt;
        in[i] = *b;
    }
    std::array<std::uint8_t, 16> out = in;
    // The first field 12345678 is read as 12 34 56 78 and stored as 78 56 34 12; the two 16-bit
    // fields are swapped likewise, and the last eight bytes keep their order.
    out[0] = in[3]; out[1] = in[2]; out[2] = in[1]; out[3] = in[0];
    out[4] = in[5]; out[5] = in[4];
    out[6] = in[7]; out[7] = in[6];
    return out;
}

}  // namespace platform::netinfo
