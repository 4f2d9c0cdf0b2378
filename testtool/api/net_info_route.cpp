/*
 * Reads the network state towards the test peer anew for each request and writes it as one JSON
 * object. The handler owns its settings and builds the target from them, and net_info_json turns
 * the result into text.
 */
#include "testtool/api/net_info_route.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "platform/json.hpp"

namespace testtool {
namespace {

// An unset value still gets its key, with null, so the set of keys stays the same.
void text_or_null(platform::json::Object& o, std::string_view name,
                  const std::optional<std::string>& value) {
    if (value) {
        o.text(name, *value);
    } else {
        platform::json::append_null(o.key(name));
    }
}

}  // namespace

std::string net_info_json(const platform::netinfo::NetInfo& info) {
    std::string out;
    {
        platform::json::Object o(out);
        text_or_null(o, "LocalAddress", info.local_address);
        text_or_null(o, "Interface", info.interface_name);
        // The kind is an enumeration turned into text first, so text_or_null does not fit here.
        if (info.kind) {
            o.text("InterfaceKind", platform::netinfo::kind_text(*info.kind));
        } else {
            platform::json::append_null(o.key("InterfaceKind"));
        }
        text_or_null(o, "Gateway", info.gateway);
        o.integer_or_null("WifiSignal", info.wifi_signal);
        o.integer_or_null("WifiRssiDbm", info.wifi_rssi_dbm);
        if (info.ipv6) {
            o.boolean("Ipv6", *info.ipv6);
        } else {
            platform::json::append_null(o.key("Ipv6"));
        }
        text_or_null(o, "Error", info.error);
    }
    return out;
}

platform::http::Handler net_info(NetInfoSettings settings) {
    return [settings = std::move(settings)](platform::http::ResponseWriter& w, platform::http::Request&) {
        // Host "peer.test" with port 5060 gives "peer.test:5060".
        const std::string target = settings.udp_test_host + ':' + std::to_string(settings.peer_port);
        w.write(net_info_json(platform::netinfo::read_net_info(target)));
    };
}

}  // namespace testtool
