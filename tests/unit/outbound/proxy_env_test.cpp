#include "testtool/outbound/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>


namespace {

using testtool::Proxy;
using testtool::ProxyEnvironment;
using testtool::ProxyRules;

// ---- reading the variables ----

struct FakeEnvironment {
    std::map<std::string, std::string> vars;
    std::optional<std::string> operator()(const char* name) const {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
};

TEST(ReadProxyEnvironment, UpperCaseFirstUnlessEmpty) {
    const FakeEnvironment fake{{
        {"HTTPS_PROXY", ""},  // set but empty: the lower-case name counts
        {"https_proxy", "lower-https"},
        {"HTTP_PROXY", "upper-http"},
        {"http_proxy", "lower-http"},
        {"no_proxy", "lower-no"},  // upper-case name unset
        {"REQUEST_METHOD", ""},
    }};
    const ProxyEnvironment env = testtool::read_proxy_environment(fake);
    EXPECT_EQ(env.https_proxy, "lower-https");
    EXPECT_EQ(env.http_proxy, "upper-http");
    EXPECT_EQ(env.no_proxy, "lower-no");
    EXPECT_FALSE(env.cgi);
}

TEST(ReadProxyEnvironment, NothingSetAndCgi) {
    const ProxyEnvironment none = testtool::read_proxy_environment(FakeEnvironment{});
    EXPECT_EQ(none.https_proxy, "");
    EXPECT_EQ(none.http_proxy, "");
    EXPECT_EQ(none.no_proxy, "");
    EXPECT_FALSE(none.cgi);

    const ProxyEnvironment cgi =
        testtool::read_proxy_environment(FakeEnvironment{{{"REQUEST_METHOD", "GET"}}});
    EXPECT_TRUE(cgi.cgi);
}

// ---- one proxy value ----

struct ProxyCase {
    const char* value;
    std::optional<Proxy> expected;  // nullopt: ignored
    const char* curl_url = "";
};

Proxy proxy(const char* scheme, const char* host, unsigned port) {
    return Proxy{scheme, host, port, false, "", ""};
}

Proxy with_user(Proxy p, const char* user, const char* password) {
    p.has_credentials = true;
    p.user = user;
    p.password = password;
    return p;
}

class ParseProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ParseProxy, Table) {
    const ProxyCase& c = GetParam();
    const std::optional<Proxy> got = testtool::parse_proxy(c.value);
    if (!c.expected) {
        EXPECT_FALSE(got.has_value()) << c.value << " -> " << got->curl_url();
        return;
    }
    ASSERT_TRUE(got.has_value()) << c.value;
    EXPECT_EQ(got->scheme, c.expected->scheme);
    EXPECT_EQ(got->host, c.expected->host);
    EXPECT_EQ(got->port, c.expected->port);
    EXPECT_EQ(got->has_credentials, c.expected->has_credentials);
    EXPECT_EQ(got->user, c.expected->user);
    EXPECT_EQ(got->password, c.expected->password);
    EXPECT_EQ(got->curl_url(), c.curl_url);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseProxy,
    ::testing::Values(
        // The three schemes, letter case folded; the scheme's port when none is written.
        ProxyCase{"http://proxy.example:3128", proxy("http", "proxy.example", 3128),
                  "http://proxy.example:3128"},
        ProxyCase{"HTTPS://Proxy.Example/", proxy("https", "Proxy.Example", 443),
                  "https://Proxy.Example:443"},
        ProxyCase{"socks5://10.0.0.1", proxy("socks5", "10.0.0.1", 1080),
                  "socks5h://10.0.0.1:1080"},
        ProxyCase{"http://proxy.example", proxy("http", "proxy.example", 80),
                  "http://proxy.example:80"},
        // Without a scheme the value is read as an http proxy.
        ProxyCase{"proxy.example:3128", proxy("http", "proxy.example", 3128),
                  "http://proxy.example:3128"},
        ProxyCase{"127.0.0.1:3128", proxy("http", "127.0.0.1", 3128), "http://127.0.0.1:3128"},
        ProxyCase{"localhost", proxy("http", "localhost", 80), "http://localhost:80"},
        ProxyCase{"[2001:db8::1]:3128", proxy("http", "2001:db8::1", 3128),
                  "http://[2001:db8::1]:3128"},
        ProxyCase{"socks5://[fe80::1%25eth0]:9050", proxy("socks5", "fe80::1%eth0", 9050),
                  "socks5h://[fe80::1%25eth0]:9050"},
        ProxyCase{"http://[::1]:3128", proxy("http", "::1", 3128), "http://[::1]:3128"},
        ProxyCase{"http://pro%25xy:3128", proxy("http", "pro%xy", 3128), "http://pro%25xy:3128"},
        // Credentials are decoded and never part of the URL given to the transfer.
        ProxyCase{"http://us%20er:p%40ss%3Aword@proxy:8080",
                  with_user(proxy("http", "proxy", 8080), "us er", "p@ss:word"),
                  "http://proxy:8080"},
        ProxyCase{"user@proxy:8080", with_user(proxy("http", "proxy", 8080), "user", ""),
                  "http://proxy:8080"},
        ProxyCase{"https://:@proxy", with_user(proxy("https", "proxy", 443), "", ""),
                  "https://proxy:443"},
        ProxyCase{"http://proxy:65535", proxy("http", "proxy", 65535), "http://proxy:65535"},
        // Ports out of range, hosts missing, values that never parse.
        ProxyCase{"http://proxy:0", std::nullopt}, ProxyCase{"http://proxy:65536", std::nullopt},
        ProxyCase{"proxy:99999", std::nullopt}, ProxyCase{"proxy:abc", std::nullopt},
        ProxyCase{"http://", std::nullopt}, ProxyCase{"socks5://:1080", std::nullopt},
        ProxyCase{"http://user:pw@", std::nullopt}, ProxyCase{"://", std::nullopt},
        ProxyCase{"%zz", std::nullopt}, ProxyCase{"[::1", std::nullopt},
        ProxyCase{"[[.001.9]", std::nullopt},
        // A host in brackets that is no IPv6 address, or whose zone would not survive the
        // URL form libcurl reads.
        ProxyCase{"socks5://[fA1%25et0:%20::1]:1080", std::nullopt},
        ProxyCase{"[00localhost%25%201]", std::nullopt},
        ProxyCase{"http://[proxy]:3128", std::nullopt},
        ProxyCase{"http://[1.2.3.4]:3128", std::nullopt},
        ProxyCase{"http://[fe80::1%25]:3128", std::nullopt},
        ProxyCase{"http://[fe80::1%25e%20th0]:3128", std::nullopt},
        ProxyCase{"", std::nullopt}));

// ---- NO_PROXY and the loopback rule ----

struct ExemptCase {
    const char* no_proxy;
    const char* scheme;
    const char* host_port;
    bool exempt;
};

class Exempt : public ::testing::TestWithParam<ExemptCase> {};

TEST_P(Exempt, Table) {
    const ExemptCase& c = GetParam();
    const ProxyRules rules(ProxyEnvironment{"http://p:1", "http://p:1", c.no_proxy, false});
    EXPECT_EQ(rules.exempt(c.scheme, c.host_port), c.exempt)
        << "NO_PROXY=" << c.no_proxy << " " << c.scheme << " " << c.host_port;
}

constexpr const char* mixed =
    " Example.COM , .sub.org,*.star.net ,, 10.1.2.3, 10.9.0.0/16, fd00::/8,"
    "[2001:db8::5]:8443, 192.0.2.7:8080, port.example:8443, 2001:db8::9, [2001:db8::a], :8080 ";

INSTANTIATE_TEST_SUITE_P(
    Table, Exempt,
    ::testing::Values(
        // Loopback and localhost, whatever NO_PROXY says; names are never resolved.
        ExemptCase{"", "http", "localhost", true}, ExemptCase{"", "https", "LOCALHOST:8443", true},
        ExemptCase{"", "http", "127.0.0.1:8000", true}, ExemptCase{"", "http", "127.9.8.7", true},
        ExemptCase{"", "https", "[::1]:443", true}, ExemptCase{"", "http", "[::1]", true},
        ExemptCase{"", "http", "[::ffff:127.0.0.1]", true},
        ExemptCase{"", "http", "localhost.example", false},
        ExemptCase{"", "http", "example.com", false}, ExemptCase{"", "http", "10.0.0.1", false},
        ExemptCase{"", "http", "[::2]", false},
        // "*" exempts every host, also among other entries.
        ExemptCase{"a.example, *", "https", "anything.example:1", true},
        ExemptCase{"*", "http", "10.0.0.1", true},
        // A name: itself and the names below it, any port; case and blanks ignored.
        ExemptCase{mixed, "http", "example.com", true},
        ExemptCase{mixed, "https", "WWW.Example.com:8443", true},
        ExemptCase{mixed, "http", "notexample.com", false},
        ExemptCase{mixed, "http", "example.com.evil", false},
        // ".name" and "*.name": only the names below.
        ExemptCase{mixed, "http", "sub.org", false}, ExemptCase{mixed, "http", "a.b.sub.org", true},
        ExemptCase{mixed, "http", "star.net", false}, ExemptCase{mixed, "http", "x.star.net", true},
        // An address: the same address written in the URL, any port.
        ExemptCase{mixed, "http", "10.1.2.3:99", true}, ExemptCase{mixed, "http", "10.1.2.4", false},
        ExemptCase{mixed, "http", "[::ffff:10.1.2.3]", true},
        ExemptCase{mixed, "http", "[2001:db8::9]:80", true},
        ExemptCase{mixed, "https", "[2001:DB8:0::a]", true},
        // Ranges.
        ExemptCase{mixed, "http", "10.9.200.1:8080", true},
        ExemptCase{mixed, "http", "10.10.0.1", false},
        ExemptCase{mixed, "http", "[fd12:3456::1]:80", true},
        ExemptCase{mixed, "http", "[fe80::1]", false},
        ExemptCase{mixed, "http", "[a09::1]", false},  // bytes of 10.9/16, but IPv6
        ExemptCase{mixed, "http", "253.0.0.1", false},  // bytes of fd00::/8, but IPv4
        // Entries with a port exempt that port only; without a written port the scheme's.
        ExemptCase{mixed, "https", "[2001:db8::5]:8443", true},
        ExemptCase{mixed, "https", "[2001:db8::5]", false},
        ExemptCase{mixed, "http", "192.0.2.7:8080", true},
        ExemptCase{mixed, "http", "192.0.2.7", false},
        ExemptCase{mixed, "https", "port.example:8443", true},
        ExemptCase{mixed, "https", "a.port.example:8443", true},
        ExemptCase{mixed, "https", "port.example", false},
        ExemptCase{"secure.example:443", "https", "secure.example", true},
        ExemptCase{"secure.example:443", "http", "secure.example", false},
        ExemptCase{"plain.example:80", "http", "plain.example:", true},
        // A port alone names no host.
        ExemptCase{mixed, "http", "other.example:8080", false}));

// ---- the route of one relay ----

struct RouteCase {
    ProxyEnvironment env;
    const char* scheme;
    const char* host_port;
    const char* route;  // "direct", "refused" or the proxy's curl_url()
};

std::string describe(const ProxyRules::Route& route) {
    if (!route) {
        EXPECT_EQ(route.error(), testtool::cgi_proxy_refused_text);
        return "refused";
    }
    return *route ? (*route)->curl_url() : "direct";
}

class Route : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Route, Table) {
    const RouteCase& c = GetParam();
    const ProxyRules rules(c.env);
    EXPECT_EQ(describe(rules.route(c.scheme, c.host_port)), c.route)
        << c.scheme << " " << c.host_port;
}

const ProxyEnvironment both{"https-proxy:3129", "socks5://http-proxy", "skip.example", false};
const ProxyEnvironment cgi{"https-proxy:3129", "http-proxy:3128", "skip.example", true};

INSTANTIATE_TEST_SUITE_P(
    Table, Route,
    ::testing::Values(
        // Each scheme takes its own variable.
        RouteCase{both, "https", "up.example", "http://https-proxy:3129"},
        RouteCase{both, "http", "up.example:8080", "socks5h://http-proxy:1080"},
        RouteCase{{"", "http-proxy:3128", "", false}, "https", "up.example", "direct"},
        RouteCase{{"https-proxy:3129", "", "", false}, "http", "up.example", "direct"},
        RouteCase{{}, "https", "up.example", "direct"},
        // An unusable value is no proxy.
        RouteCase{{"http://proxy:0", "", "", false}, "https", "up.example", "direct"},
        // NO_PROXY and loopback go direct.
        RouteCase{both, "https", "a.skip.example", "direct"},
        RouteCase{both, "http", "127.0.0.1:8000", "direct"},
        // Under CGI the http proxy fails every http relay, before NO_PROXY and loopback;
        // https relays are untouched.
        RouteCase{cgi, "http", "up.example", "refused"},
        RouteCase{cgi, "http", "skip.example", "refused"},
        RouteCase{cgi, "http", "127.0.0.1:8000", "refused"},
        RouteCase{cgi, "https", "up.example", "http://https-proxy:3129"},
        RouteCase{cgi, "https", "skip.example", "direct"},
        RouteCase{{"https-proxy:3129", "", "", true}, "http", "up.example", "direct"},
        RouteCase{{"", "%zz", "", true}, "http", "up.example", "direct"}));

}  // namespace
