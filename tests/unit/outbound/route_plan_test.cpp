// Which way a relayed request leaves the agent: planned once from the request and the proxy
// rules, with the route the exchange then takes.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/outbound_requests.hpp"
#include "testtool/outbound/route_plan.hpp"

namespace {

using testtool::OutboundRequest;
using testtool::WayOut;

// The scheme and host are set after the shared helper has built the request, so they replace
// whatever it put there. A body_length of 0, the default, is what the table below means by a
// request without a body.
OutboundRequest request(const char* scheme, const char* host,
                        std::initializer_list<std::pair<const char*, const char*>> fields = {},
                        long long body_length = 0) {
    OutboundRequest r = testsupport::outbound_request({}, fields, body_length);
    r.scheme = scheme;
    r.host = host;
    return r;
}

// The way out and the route are checked apart, because plan_way_out names a way even when the
// route has failed: the cgi rows expect an error together with curl_transfer or own_connection.
TEST(RoutePlan, WayOutByRequestAndRoute) {
    testtool::ProxyEnvironment env;
    env.https_proxy = "http://proxy.test:3128";
    env.http_proxy = "socks5://socks.test:1080";
    const testtool::ProxyRules proxied(env);
    // Built from an environment with nothing set, so these rules send every row that uses them
    // straight to its host.
    const testtool::ProxyRules direct{testtool::ProxyEnvironment{}};
    testtool::ProxyEnvironment cgi_env;
    cgi_env.http_proxy = "proxy.test:3128";
    // With cgi set, the same kind of http_proxy setting leads to an error containing "refusing"
    // instead of a proxied route.
    cgi_env.cgi = true;
    const testtool::ProxyRules cgi(cgi_env);
    // 1 << 20 is 1,048,576 bytes in one field value, which alone takes the head past the size up
    // to which the plan picks curl_transfer.
    const std::string pad(std::size_t{1} << 20, 'p');

    struct Case {
        const char* name;
        // A reference, so the three rule sets above have to be declared before the table and
        // outlive it.
        const testtool::ProxyRules& rules;
        OutboundRequest request;
        bool switch_requested;
        WayOut way;
        const char* error;  // "" when the route is planned
    } cases[] = {
        {"plain http direct: the client's pool", direct, request("http", "up.test:8081"), false,
         WayOut::pooled_http1, ""},
        {"https direct: a libcurl transfer", direct, request("https", "up.test"), false,
         WayOut::curl_transfer, ""},
        {"plain http through a proxy: a libcurl transfer", proxied, request("http", "up.test"), false,
         WayOut::curl_transfer, ""},
        {"a switch: a connection of its own", direct, request("http", "up.test"), true,
         WayOut::own_connection, ""},
        {"a body that waits for 100 Continue: a connection of its own", direct,
         request("http", "up.test", {{"Expect", "100-continue"}}, 10), false, WayOut::own_connection, ""},
        {"Expect without a body stays with the client", direct,
         request("http", "up.test", {{"Expect", "100-continue"}}), false, WayOut::pooled_http1, ""},
        {"a head larger than libcurl builds: a connection of its own", proxied,
         request("https", "up.test", {{"X-Pad", pad.c_str()}}), false, WayOut::own_connection, ""},
        {"a refused route fails whichever way", cgi, request("http", "up.test"), false,
         WayOut::curl_transfer, "refusing"},
        {"a refused switch fails on its own connection", cgi, request("http", "up.test"), true,
         WayOut::own_connection, "refusing"},
        {"an unsupported scheme fails", direct, request("ftp", "up.test"), false, WayOut::curl_transfer,
         "unsupported protocol scheme"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const testtool::ExchangePlan plan = testtool::plan_way_out(tc.rules, tc.request, tc.switch_requested);
        EXPECT_EQ(plan.way, tc.way);
        // Both sides are booleans: an empty error text demands a route, any other text demands a
        // failure. A row therefore cannot pass by failing unexpectedly or by succeeding where an
        // error is due.
        EXPECT_EQ(!plan.route, *tc.error != '\0');
        if (!plan.route) {
            // The expected text is only a part of the message, so the wording around it may change
            // without touching the table.
            EXPECT_NE(plan.route.error().find(tc.error), std::string::npos) << plan.route.error();
        }
    }
}

// A connection of its own reaches an http destination behind an http proxy by CONNECT, as
// the route planned with a tunnel always would; socks5 and direct routes stay as they are.
TEST(RoutePlan, TunnelledMatchesTheRouteWithATunnelAlways) {
    // The proxies are the other way round from the test above: http now goes through the http
    // proxy and https through socks5. That makes http the scheme for which a shared route and a
    // tunnel can differ.
    testtool::ProxyEnvironment env;
    env.http_proxy = "http://proxy.test:3128";
    env.https_proxy = "socks5://socks.test:1080";
    const testtool::ProxyRules rules(env);
    for (const char* scheme : {"http", "https"}) {
        for (const char* host : {"up.test", "127.0.0.1:8080"}) {
            SCOPED_TRACE(std::string(scheme) + "://" + host);
            // The last argument asks for a tunnel always. The first plan leaves it off, the second
            // sets it, and tunnelled() has to turn the first into the second.
            const auto shared = testtool::plan_route(rules, scheme, host, false);
            const auto always = testtool::plan_route(rules, scheme, host, true);
            // Fatal, because both results are dereferenced below.
            ASSERT_TRUE(shared && always);
            const testtool::RoutePlan own = testtool::tunnelled(*shared);
            // Only the presence of a proxy is compared here, not which one it is.
            EXPECT_EQ(own.proxy.has_value(), always->proxy.has_value());
            EXPECT_EQ(own.tunnel, always->tunnel);
            EXPECT_EQ(own.absolute_form, always->absolute_form);
        }
    }
}

}  // namespace
