// What the outbound client tells libcurl to send: the header lines of a request and the
// destinations it refuses before sending anything.
#include <gtest/gtest.h>

#include "tests/support/outbound_requests.hpp"
#include "testtool/outbound/curl/curl_setup.hpp"
#include "testtool/outbound/http1/http1_wire.hpp"

namespace {

using testtool::OutboundRequest;

OutboundRequest request_with(std::initializer_list<std::pair<const char*, const char*>> fields,
                             long long body_length = 0, std::string host_header = "127.0.0.1:8000") {
    return testsupport::outbound_request({}, fields, body_length, std::move(host_header));
}

TEST(CurlSetup, RequestHeaderLines) {
    struct Case {
        const char* name;
        OutboundRequest request;
        std::vector<std::string> lines;
    } cases[] = {
        {"the browser's Host; gzip asked for; libcurl's own fields suppressed; empty User-Agent not sent",
         request_with({{"User-Agent", ""}, {"X-Forwarded-For", "127.0.0.1"}}),
         {"Host: 127.0.0.1:8000", "X-Forwarded-For: 127.0.0.1", "Accept-Encoding: gzip", "Accept:",
          "Expect:", "Proxy-Connection:"}},
        {"the upstream host when the browser sent none",
         request_with({{"Accept", "text/html"}, {"Expect", "100-continue"}}, 0, ""),
         {"Host: up.test:8081", "Accept: text/html", "Expect: 100-continue", "Accept-Encoding: gzip",
          "Proxy-Connection:"}},
        {"empty values are sent as empty; framing headers are the client's own",
         request_with({{"X-Empty", ""}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"},
                       {"User-Agent", "B/1"}},
                      5),
         {"Host: 127.0.0.1:8000", "X-Empty;", "User-Agent: B/1", "Accept-Encoding: gzip", "Accept:",
          "Expect:", "Proxy-Connection:"}},
        {"the browser's own Accept-Encoding passes alone",
         request_with({{"Accept-Encoding", "br"}}),
         {"Host: 127.0.0.1:8000", "Accept-Encoding: br", "Accept:", "Expect:", "Proxy-Connection:"}},
        {"no gzip asked for with a Range",
         request_with({{"Range", "bytes=0-1"}}),
         {"Host: 127.0.0.1:8000", "Range: bytes=0-1", "Accept:", "Expect:", "Proxy-Connection:"}},
        {"no gzip asked for with HEAD",
         [] { auto r = request_with({}); r.method = "HEAD"; return r; }(),
         {"Host: 127.0.0.1:8000", "Accept:", "Expect:", "Proxy-Connection:"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        OutboundRequest r = tc.request;
        r.gzip = testtool::asks_gzip(r.method, r.headers);  // as the pass-through decides it
        EXPECT_EQ(testtool::curl_setup::request_header_lines(r), tc.lines);
    }
}

TEST(CurlSetup, EmptyBodyIsAnnouncedOnlyForMethodsThatCarryOne) {
    for (const char* m : {"POST", "PUT", "PATCH"}) EXPECT_TRUE(testtool::curl_setup::sends_empty_body(m));
    for (const char* m : {"GET", "HEAD", "DELETE", "OPTIONS", "post"}) {
        EXPECT_FALSE(testtool::curl_setup::sends_empty_body(m));
    }
}

TEST(CurlSetup, DestinationErrors) {
    struct Case {
        const char* scheme;
        const char* host;
        std::optional<std::string> error;
    } cases[] = {
        {"http", "up.test", std::nullopt},
        {"https", "up.test:8443", std::nullopt},
        {"", "", "unsupported protocol scheme \"\""},
        {"", "voiptest", "unsupported protocol scheme \"\""},
        {"name", "", "unsupported protocol scheme \"name\""},
        {"ftp", "up.test", "unsupported protocol scheme \"ftp\""},
        {"http", "", "http: no Host in request URL"},
        {"https", "", "http: no Host in request URL"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.scheme) + "://" + tc.host);
        const auto checked = testtool::check_destination(tc.scheme, tc.host);
        EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()), tc.error);
    }
}

}  // namespace

namespace {

TEST(CurlSetup, RoutePlans) {
    testtool::ProxyEnvironment env;
    env.https_proxy = "http://user:secret@proxy.test:3128";
    env.http_proxy = "socks5://socks.test:1080";
    const testtool::ProxyRules rules(env);
    testtool::ProxyEnvironment plain_env;
    plain_env.http_proxy = "proxy.test:3128";
    const testtool::ProxyRules plain(plain_env);
    testtool::ProxyEnvironment cgi_env = plain_env;
    cgi_env.cgi = true;
    const testtool::ProxyRules cgi(cgi_env);

    struct Case {
        const char* name;
        const testtool::ProxyRules& rules;
        const char* scheme;
        const char* host;
        bool tunnel_always;
        const char* proxy;  // curl_url of the proxy, "" for none
        bool tunnel;
        bool absolute_form;
        bool failed;
    } cases[] = {
        {"https through an http proxy: CONNECT", rules, "https", "up.test", false,
         "http://proxy.test:3128", true, false, false},
        {"http through socks5: neither tunnel nor absolute form", rules, "http", "up.test", false,
         "socks5h://socks.test:1080", false, false, false},
        {"http through an http proxy: absolute form", plain, "http", "up.test:8080", false,
         "http://proxy.test:3128", false, true, false},
        {"http through an http proxy when a tunnel is needed", plain, "http", "up.test", true,
         "http://proxy.test:3128", true, false, false},
        {"loopback is never proxied", plain, "http", "127.0.0.1:8080", false, "", false, false, false},
        {"https without an https proxy goes direct", plain, "https", "up.test", false, "", false,
         false, false},
        {"CGI refuses the http proxy", cgi, "http", "up.test", false, "", false, false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto planned = testtool::curl_setup::plan_route(tc.rules, tc.scheme, tc.host, tc.tunnel_always);
        EXPECT_EQ(!planned, tc.failed);
        const testtool::curl_setup::RoutePlan plan = planned ? *planned : testtool::curl_setup::RoutePlan{};
        EXPECT_EQ(plan.proxy ? plan.proxy->curl_url() : "", tc.proxy);
        EXPECT_EQ(plan.tunnel, tc.tunnel);
        EXPECT_EQ(plan.absolute_form, tc.absolute_form);
    }
    EXPECT_EQ(testtool::curl_setup::plan_route(cgi, "http", "127.0.0.1", false).error(),
              testtool::cgi_proxy_refused_text);
}

// The bound decides which requests the shared client may build: it never falls below the head
// as it goes on the wire, and stays close to it.
TEST(CurlSetup, BuiltHeadBoundCoversTheWireHead) {
    testtool::ProxyEnvironment env;
    env.http_proxy = "http://user:secret@proxy.test:3128";
    const testtool::ProxyRules proxied(env);
    const auto direct_plan = testtool::curl_setup::plan_route(testtool::ProxyRules(testtool::ProxyEnvironment{}), "http", "up.test", false);
    const auto absolute_plan = testtool::curl_setup::plan_route(proxied, "http", "up.test:8081", false);
    ASSERT_TRUE(direct_plan && absolute_plan);
    const testtool::curl_setup::RoutePlan& direct = *direct_plan;
    const testtool::curl_setup::RoutePlan& absolute = *absolute_plan;
    ASSERT_TRUE(absolute.absolute_form);
    ASSERT_TRUE(absolute.proxy && absolute.proxy->has_credentials);

    OutboundRequest small = request_with({{"Accept", "text/html"}});
    const std::string pad(1000000, 'p');
    OutboundRequest big = request_with({{"X-Pad", pad.c_str()}, {"Expect", "100-continue"}}, -1);
    big.method = "PUT";
    big.target = "/" + std::string(30000, 't') + "?q=1";
    for (const OutboundRequest* r : {&small, &big}) {
        const std::size_t wire = testtool::request_head(*r).size();
        const std::size_t bound = testtool::curl_setup::built_head_bound(*r, direct);
        EXPECT_GE(bound, wire);
        EXPECT_LE(bound, wire + 1024);
        // Through the proxy: the target in absolute form and the proxy's authorization.
        const std::size_t via_proxy = testtool::curl_setup::built_head_bound(*r, absolute);
        const std::size_t authorization = std::string("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n").size();
        EXPECT_GE(via_proxy, bound + std::string("http://up.test:8081").size() + authorization);
    }
    EXPECT_LT(testtool::curl_setup::built_head_bound(small, direct), testtool::curl_setup::request_head_limit);
    EXPECT_LT(testtool::curl_setup::built_head_bound(big, direct), testtool::curl_setup::request_head_limit);
    big.headers.add("X-More", std::string(50000, 'm'));
    EXPECT_GE(testtool::curl_setup::built_head_bound(big, direct), testtool::curl_setup::request_head_limit);
}

TEST(CurlSetup, AbsoluteFormTargetNamesTheUpstreamNotTheHostValue) {
    OutboundRequest r = request_with({});
    r.target = "/a%2Fb?x=1";
    EXPECT_EQ(testtool::curl_setup::request_target(r, false), "/a%2Fb?x=1");
    EXPECT_EQ(testtool::curl_setup::request_target(r, true), "http://up.test:8081/a%2Fb?x=1");
}

}  // namespace
