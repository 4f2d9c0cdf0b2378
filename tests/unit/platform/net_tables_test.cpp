// The readers of the system's network tables, over samples as Linux prints them (on a
// little-endian machine) and adapter lists as Windows reports them.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "platform/net_tables.hpp"

namespace {

using namespace platform::netinfo;
using platform::ip_text;
using platform::IpAddress;

// Takes only well-formed literals, since the parsed result is dereferenced without a test.
IpAddress ip(const char* text) { return *platform::parse_ip(text); }

// A laptop with Wi-Fi (metric 600) and a docked Ethernet (metric 100), docker's bridge, a
// route that is down and a host route through a gateway.
constexpr const char* proc_net_route =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT           \n"
    "wlp2s0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0                \n"
    "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0                 \n"
    "enp0s31f6\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0            \n"
    "tun0\t00000000\t0101010A\t0002\t0\t0\t0\t00000000\t0\t0\t0                  \n"
    "wlp2s0\t0A00000A\t0100A8C0\t0007\t0\t0\t0\tFFFFFFFF\t0\t0\t0                \n";

TEST(NetTables, Ipv4DefaultRoutesAndTheOneToUse) {
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "samples are little-endian";
    const std::vector<DefaultRoute> routes = ipv4_default_routes(proc_net_route);
    // Of the five rows, docker0 and the last have a destination other than zero, and tun0's flags
    // 0002 lack the up bit 0001.
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].interface_name, "wlp2s0");
    EXPECT_EQ(ip_text(routes[0].gateway), "192.168.0.1");
    EXPECT_EQ(routes[0].metric, 600u);
    EXPECT_EQ(ip_text(routes[1].gateway), "192.168.1.254");

    struct Case {
        const char* interface_name;
        const char* gateway;
    } cases[] = {
        {"wlp2s0", "192.168.0.1"},       // the interface of the local address wins
        {"enp0s31f6", "192.168.1.254"},
        {"", "192.168.1.254"},           // else the lowest metric
        {"docker0", "192.168.1.254"},    // an interface without a default route
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interface_name);
        // docker0 matches no entry in routes, so it is treated like the empty name: metric 100
        // wins over 600.
        std::optional<DefaultRoute> r = pick_default_route(routes, c.interface_name);
        ASSERT_TRUE(r);
        EXPECT_EQ(ip_text(r->gateway), c.gateway);
    }
    EXPECT_FALSE(pick_default_route({}, "eth0"));
}

// A row that cannot be read is dropped without an error: too few fields, a metric that is not a
// number, a gateway of seven digits. The last row can be read, but its gateway is zero, so it
// gives no route either.
TEST(NetTables, UnreadableRouteTablesGiveNoRoutes) {
    for (const char* text : {"", "Iface\tDestination\tGateway\n", "eth0 00000000 0100A8C0 0003 0 0",
                             "eth0\t00000000\t0100A8C0\t0003\t0\t0\tx\t00000000\n",
                             "eth0\t00000000\t0100A8C\t0003\t0\t0\t0\t00000000\n",
                             "eth0\t00000000\t00000000\t0003\t0\t0\t0\t00000000\n"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(ipv4_default_routes(text).empty());
    }
}

TEST(NetTables, Ipv6DefaultRoutesAndGlobalAddresses) {
    // A default route through a router's link-local address, the kernel's unreachable default
    // on lo, and a prefix route.
    const std::string route_table =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fe80000000000000022233fffe445566 00000400 00000001 00000000 00450003     eth0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
        "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n";
    const std::vector<DefaultRoute> routes = ipv6_default_routes(route_table);
    // The lo row has an all-zero next hop, and the last row has a prefix length of hex 40, which
    // is 64 bits, so only the first row remains.
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].interface_name, "eth0");
    EXPECT_EQ(ip_text(routes[0].gateway), "fe80::222:33ff:fe44:5566");
    // This table prints metrics in hex, 00000400 being 1024, whereas the IPv4 table has them in
    // decimal.
    EXPECT_EQ(routes[0].metric, 0x400u);

    const std::string lo_and_link_local =
        "00000000000000000000000000000001 01 80 10 80       lo\n"
        "fe80000000000000021122fffe334455 02 40 20 80     eth0\n"
        "fd00000000000000000000000000abcd 02 40 00 80     eth0\n";
    // The fd00 row has the same scope column, 00, as the address accepted below, so the scope
    // alone cannot decide; the address range has to.
    EXPECT_FALSE(has_global_ipv6(lo_and_link_local));
    EXPECT_TRUE(has_global_ipv6(lo_and_link_local + "2a0102b8000000000000000000000002 02 40 00 00     eth0\n"));
    EXPECT_FALSE(has_global_ipv6(""));
    EXPECT_FALSE(has_global_ipv6("2a0102b800000000000000000000000 02 40 00 00 eth0\n"));  // 31 digits

    struct Case {
        const char* address;
        bool global;
    } cases[] = {
        {"2a01:2b8::2", true}, {"3fff::1", true}, {"2001:db8::1", true},
        {"2001:0:4136:e378::1", false},  // Teredo
        {"4000::1", false}, {"fe80::1", false}, {"fd00::1", false}, {"::1", false},
        {"::ffff:192.0.2.1", false}, {"192.0.2.1", false},
    };
    // Global means a first group from 2000 to 3fff, without Teredo's 2001:0::/32. So 3fff::1
    // counts and 4000::1 does not, and an IPv4 address is not global, whether plain or mapped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_global_ipv6(ip(c.address)), c.global);
    }
}

TEST(NetTables, WirelessLinesAndSignal) {
    const char* text =
        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
        "wlp2s0: 0000   54.  -56.  -256        0      0      0      0     12        0\n"
        "  wlan1: 0000   70.  200.  0.        0      0      0      0      0        0\n"
        "wlan2: 0000\n";
    const std::vector<WirelessLine> lines = wireless_lines(text);
    // The two heading lines and wlan2, which has no level column, are left out; wlan1 stays
    // although its level is not usable.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].interface_name, "wlp2s0");
    EXPECT_EQ(lines[0].level_dbm, -56);
    EXPECT_EQ(lines[1].interface_name, "wlan1");
    EXPECT_FALSE(lines[1].level_dbm);  // a relative level, not dBm
    EXPECT_TRUE(wireless_lines("").empty());

    struct Case {
        int dbm;
        int quality;
    } cases[] = {{-120, 0}, {-100, 0}, {-99, 2}, {-75, 50}, {-56, 88}, {-50, 100}, {-30, 100}};
    // The scale is 2 * (dbm + 100), held within 0 to 100: -56 gives 88, while -30 would give 140
    // and is cut to 100.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbm);
        EXPECT_EQ(signal_quality_from_dbm(c.dbm), c.quality);
    }
}

// The first flag is all that separates the wifi row from the wired one. Without it, wired needs
// both type 1 and the last flag; an unknown type is other even with that flag set.
TEST(NetTables, LinuxInterfaceKinds) {
    struct Case {
        LinuxInterfaceFacts facts;
        const char* kind;
    } cases[] = {
        {{true, 1, true}, "wifi"},
        {{false, 1, true}, "wired"},
        {{false, 1, false}, "other"},    // veth, bridge
        {{false, 772, false}, "other"},  // loopback
        {{false, 65534, false}, "other"},  // tun
        {{false, std::nullopt, true}, "other"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kind_text(linux_interface_kind(c.facts)), c.kind);
    }
}

// The tests below pick entries by position and rely on how they differ: Wi-Fi is the only one with
// gateways, Ethernet is down, and Teredo has 0 as its first index and 14 as its second.
std::vector<Adapter> sample_adapters() {
    return {
        {"{11111111-2222-3333-4444-555555555555}", "Loopback Pseudo-Interface 1", 1, 1, 24, true,
         {ip("127.0.0.1"), ip("::1")}, {}},
        {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", "Ethernet", 7, 7, 6, false,
         {ip("169.254.3.4")}, {}},
        {"{0F3A8C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B}", "Wi-Fi", 12, 12, 71, true,
         {ip("fe80::1c2b:3a4d:5e6f:7081"), ip("192.168.0.23")},
         {ip("fe80::1"), ip("192.168.0.1")}},
        {"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}", "Teredo Tunneling Pseudo-Interface", 0, 14, 131,
         true, {ip("2001:0:4136:e378:8000:63bf:3fff:fdd2")}, {}},
    };
}

// An index, of either kind, is tried first, then the local address, then an adapter that is up and
// has a gateway. An index wins even for Ethernet, which is down. Index 0 has to count as no index,
// or it would match Teredo's first one.
TEST(NetTables, WindowsAdapterChoice) {
    const std::vector<Adapter> adapters = sample_adapters();
    struct Case {
        const char* trace;
        std::optional<std::uint32_t> index;
        std::optional<IpAddress> local;
        const char* friendly;  // nullptr: none
    } cases[] = {
        {"by index", 7, std::nullopt, "Ethernet"},
        {"by IPv6 index", 14, std::nullopt, "Teredo Tunneling Pseudo-Interface"},
        {"index beats address", 12, ip("127.0.0.1"), "Wi-Fi"},
        {"unknown index, by address", 99, ip("127.0.0.1"), "Loopback Pseudo-Interface 1"},
        {"by address", std::nullopt, ip("192.168.0.23"), "Wi-Fi"},
        {"else up with a gateway", std::nullopt, ip("10.9.9.9"), "Wi-Fi"},
        {"index 0 means none", 0, std::nullopt, "Wi-Fi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        const Adapter* a = pick_adapter(adapters, c.index, c.local);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->friendly, c.friendly);
    }
    // Loopback is up but has no gateway, and Ethernet is down, so the last resort finds nothing.
    EXPECT_EQ(pick_adapter({adapters[0], adapters[1]}, std::nullopt, ip("10.9.9.9")), nullptr);
    EXPECT_EQ(pick_adapter({}, 1, ip("127.0.0.1")), nullptr);

    const Adapter& wifi = adapters[2];
    EXPECT_EQ(kind_text(windows_interface_kind(wifi.if_type)), "wifi");
    EXPECT_EQ(kind_text(windows_interface_kind(6)), "wired");
    EXPECT_EQ(kind_text(windows_interface_kind(131)), "other");
    EXPECT_EQ(kind_text(windows_interface_kind(24)), "other");
    // The flag tells which family is wanted, true being IPv6. fe80::1 comes first in the list, so
    // false has to search by family and not take the first entry.
    EXPECT_EQ(ip_text(*adapter_gateway(wifi, false)), "192.168.0.1");
    EXPECT_EQ(ip_text(*adapter_gateway(wifi, true)), "fe80::1");
    // With no IPv4 gateway in the list, the IPv6 one is returned rather than nothing.
    Adapter only_v6 = wifi;
    only_v6.gateways = {ip("fe80::1")};
    EXPECT_EQ(ip_text(*adapter_gateway(only_v6, false)), "fe80::1");
    EXPECT_FALSE(adapter_gateway(adapters[0], false));

    // Teredo and link-local addresses are no IPv6 configuration; an adapter that is down
    // does not count.
    EXPECT_FALSE(any_global_ipv6(adapters));
    // The same address goes first to Ethernet, which is down, and then to Wi-Fi, which is up, so
    // only the state of the adapter can explain the changed answer.
    std::vector<Adapter> with_v6 = adapters;
    with_v6[1].unicast.push_back(ip("2a01:2b8::23"));
    EXPECT_FALSE(any_global_ipv6(with_v6));
    with_v6[2].unicast.push_back(ip("2a01:2b8::23"));
    EXPECT_TRUE(any_global_ipv6(with_v6));
}

TEST(NetTables, AdapterGuids) {
    // The first three groups are stored as little-endian numbers, so 6B29FC40 becomes 40 fc 29 6b,
    // while the last eight bytes keep their written order. The lower-case da shows that both cases
    // of hex digit are accepted.
    const auto guid = parse_guid("{6B29FC40-CA47-1067-B31D-00DD010662da}");
    ASSERT_TRUE(guid);
    const std::array<std::uint8_t, 16> expected = {0x40, 0xfc, 0x29, 0x6b, 0x47, 0xca, 0x67, 0x10,
                                                   0xb3, 0x1d, 0x00, 0xdd, 0x01, 0x06, 0x62, 0xda};
    EXPECT_EQ(*guid, expected);
    // The row without its first hyphen has an extra digit at the end, so it still has the full 38
    // characters and must fail on layout, not length. The same holds for the hyphen in a digit's
    // place.
    for (const char* bad : {"", "6B29FC40-CA47-1067-B31D-00DD010662DA", "{6B29FC40-CA47-1067-B31D-00DD010662D}",
                            "{6B29FC40CA47-1067-B31D-00DD010662DA0}", "{6B29FC40-CA47-1067-B31D-00DD010662DG}",
                            "{6B29FC40-CA47-1067-B31D-00DD0106-2DA}", "(6B29FC40-CA47-1067-B31D-00DD010662DA)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_guid(bad));
    }
}

}  // namespace
