#pragma once
// Which way a relayed request leaves the agent, and by which route: planned once per request
// and carried through to the exchange. Three ways: a libcurl transfer (https, HTTP/2, every
// proxy), an HTTP/1.1 exchange on a connection of the client's own pool (plain http direct),
// or a connection of its own (a protocol switch, "Expect: 100-continue", a head larger than
// libcurl builds).
#include <optional>
#include <string_view>

#include "platform/result.hpp"
#include "testtool/outbound/outbound_request.hpp"
#include "testtool/outbound/proxy_env.hpp"

namespace testtool {

// How one exchange reaches scheme://host.
struct RoutePlan {
    std::optional<Proxy> proxy;  // none: a direct connection
    bool tunnel = false;         // through the proxy by CONNECT (socks5 always connects through)
    bool absolute_form = false;  // the request target names scheme and host (http proxy, no tunnel)
};

// The route by the proxy rules. tunnel_always: an http destination behind an http(s) proxy
// is reached through a CONNECT tunnel too (https destinations always are).
// Fails with the error that fails the relay (the CGI refusal).
platform::Result<RoutePlan> plan_route(const ProxyRules& rules, std::string_view scheme,
                                       std::string_view host, bool tunnel_always);

// The route of one request by the rules; it fails also when the destination cannot be
// served at all.
platform::Result<RoutePlan> plan_exchange(const ProxyRules& rules, const OutboundRequest& request,
                                          bool tunnel_always);

// The same route for a connection of its own, which reaches an http destination behind an
// http(s) proxy through a CONNECT tunnel too.
RoutePlan tunnelled(RoutePlan route);

enum class WayOut { curl_transfer, pooled_http1, own_connection };

struct ExchangePlan {
    WayOut way = WayOut::curl_transfer;
    // The route of the shared client (tunnelled() for a connection of its own); a failure
    // is the error that fails the relay, whichever way it was to take.
    platform::Result<RoutePlan> route = RoutePlan{};
};

// The shared client's way for a request on that route: its pool for plain http direct,
// else a libcurl transfer.
WayOut client_way(const platform::Result<RoutePlan>& route, const OutboundRequest& request);

// The way out for a request. switch_requested: it asks for a protocol switch, which only a
// connection of its own can hand over after a 101.
ExchangePlan plan_way_out(const ProxyRules& rules, const OutboundRequest& request, bool switch_requested);

}  // namespace testtool
