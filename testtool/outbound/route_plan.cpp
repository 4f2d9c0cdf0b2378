#include "testtool/outbound/route_plan.hpp"

#include <utility>

#include "testtool/outbound/curl/curl_setup.hpp"

namespace testtool {

platform::Result<RoutePlan> plan_route(const ProxyRules& rules, std::string_view scheme,
                                       std::string_view host, bool tunnel_always) {
    auto route = rules.route(scheme, host);
    if (!route) return platform::fail(route.error());
    RoutePlan plan;
    if (const std::optional<Proxy>& proxy = *route) {
        plan.proxy = proxy;
        if (proxy->scheme != "socks5") {
            plan.tunnel = scheme == "https" || tunnel_always;
            plan.absolute_form = !plan.tunnel;
        }
    }
    return plan;
}

platform::Result<RoutePlan> plan_exchange(const ProxyRules& rules, const OutboundRequest& request,
                                          bool tunnel_always) {
    if (auto checked = check_destination(request.scheme, request.host); !checked) {
        return platform::fail(checked.error());
    }
    return plan_route(rules, request.scheme, request.host, tunnel_always);
}

RoutePlan tunnelled(RoutePlan route) {
    if (route.proxy && route.proxy->scheme != "socks5") {
        route.tunnel = true;
        route.absolute_form = false;
    }
    return route;
}

WayOut client_way(const platform::Result<RoutePlan>& route, const OutboundRequest& request) {
    return route && !route->proxy && request.scheme == "http" ? WayOut::pooled_http1 : WayOut::curl_transfer;
}

ExchangePlan plan_way_out(const ProxyRules& rules, const OutboundRequest& request, bool switch_requested) {
    ExchangePlan plan;
    plan.route = plan_exchange(rules, request, false);
    if (switch_requested || expects_continue(request)) {
        plan.way = WayOut::own_connection;
        return plan;
    }
    // A refused route fails before anything is built: the direct form bounds it.
    const RoutePlan bounded = plan.route ? *plan.route : RoutePlan{};
    plan.way = curl_setup::built_head_bound(request, bounded) < curl_setup::request_head_limit
                   ? client_way(plan.route, request)
                   : WayOut::own_connection;
    return plan;
}

}  // namespace testtool
