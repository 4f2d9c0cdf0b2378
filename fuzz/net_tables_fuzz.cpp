// The readers of the system's network tables over any text: /proc/net/route, ipv6_route,
// if_inet6 and wireless, and adapter GUIDs.
#include "fuzz/fuzz_support.hpp"
#include "platform/net_tables.hpp"

namespace ni = platform::netinfo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);

    const std::vector<ni::DefaultRoute> v4 = ni::ipv4_default_routes(in);
    for (const ni::DefaultRoute& r : v4) FUZZ_CHECK(!r.gateway.v6 && !r.gateway.is_unspecified());
    const std::vector<ni::DefaultRoute> v6 = ni::ipv6_default_routes(in);
    for (const ni::DefaultRoute& r : v6) FUZZ_CHECK(r.gateway.v6 && !r.gateway.is_unspecified());
    if (std::optional<ni::DefaultRoute> best = ni::pick_default_route(v4, "eth0")) {
        for (const ni::DefaultRoute& r : v4) {
            // Metrics are compared within the chosen interface, not across interfaces: if eth0 has
            // routes with metrics 50 and 100, picking the 100 one fails here.
            FUZZ_CHECK(r.interface_name != best->interface_name || r.metric >= best->metric);
        }
    }
    (void)ni::has_global_ipv6(in);
    for (const ni::WirelessLine& w : ni::wireless_lines(in)) {
        FUZZ_CHECK(!w.interface_name.empty());
        // A line may be listed without a level; one that is present must be negative, and its
        // quality must stay a percentage.
        if (w.level_dbm) {
            FUZZ_CHECK(*w.level_dbm < 0);
            const int q = ni::signal_quality_from_dbm(*w.level_dbm);
            FUZZ_CHECK(q >= 0 && q <= 100);
        }
    }
    // 38 is 32 hex digits, four hyphens and two braces. Text of that length may still be refused.
    if (ni::parse_guid(in)) FUZZ_CHECK(in.size() == 38);
    return 0;
}
