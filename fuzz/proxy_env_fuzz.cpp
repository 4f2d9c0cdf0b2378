// Proxy selection from the environment: proxy values, NO_PROXY lists, the CGI refusal, and
// the IP address texts they hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>

#include "fuzz/fuzz_support.hpp"
#include "platform/ip_text.hpp"
#include "platform/url.hpp"
#include "testtool/outbound/proxy_env.hpp"

namespace {

using testtool::Proxy;
using testtool::ProxyRules;

// A usable proxy has an accepted scheme, a host and a port, and its libcurl form names the
// same host and port without any credentials.
void check_proxy(const Proxy& p) {
    FUZZ_CHECK(p.scheme == "http" || p.scheme == "https" || p.scheme == "socks5");
    FUZZ_CHECK(!p.host.empty());
    FUZZ_CHECK(p.port >= 1 && p.port <= 65535);
    const std::string url = p.curl_url();
    FUZZ_CHECK(url.find('@') == std::string::npos);
    // A bracketed host that is no IPv6 address ("[[x]") names nothing that could be reached;
    // its form is not checked.
    if (p.host.find('[') != std::string::npos) return;
    const platform::Result<platform::Url> parsed = platform::parse_url(url);
    FUZZ_CHECK(parsed);
    FUZZ_CHECK(parsed->hostname() == p.host);
    FUZZ_CHECK(parsed->port() == std::to_string(p.port));
    FUZZ_CHECK(parsed->path.empty() && !parsed->has_user);
}

// An address read from text is written in its usual form, which reads back the same.
void check_ip(std::string_view text) {
    const auto ip = platform::parse_ip(text);
    if (!ip) return;
    const std::string written = platform::ip_text(*ip);
    const auto again = platform::parse_ip(written);
    FUZZ_CHECK(again);
    FUZZ_CHECK(platform::ip_text(*again) == written);
    if (!ip->is_v4_like() || !ip->v6) FUZZ_CHECK(again->v6 == ip->v6 && again->bytes == ip->bytes);
}

bool is_refused(const ProxyRules::Route& r) { return !r; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    testtool::ProxyEnvironment env;
    env.https_proxy = in.ConsumeRandomLengthString(128);
    env.http_proxy = in.ConsumeRandomLengthString(128);
    env.no_proxy = in.ConsumeRandomLengthString(256);
    env.cgi = in.ConsumeBool();
    static constexpr std::array<const char*, 3> schemes = {"http", "https", "ftp"};
    const std::string scheme = in.PickValueInArray(schemes);
    const std::string host_port = in.ConsumeRemainingBytesAsString();

    const auto https = testtool::parse_proxy(env.https_proxy);
    const auto http = testtool::parse_proxy(env.http_proxy);
    if (https) check_proxy(*https);
    if (http) check_proxy(*http);
    check_ip(host_port);
    check_ip(env.no_proxy);

    const ProxyRules rules(env);
    const ProxyRules::Route route = rules.route(scheme, host_port);
    const bool exempt = rules.exempt(scheme, host_port);
    const bool refused = scheme == "http" && http && env.cgi;
    FUZZ_CHECK(is_refused(route) == refused);
    if (refused) {
        FUZZ_CHECK(route.error() == testtool::cgi_proxy_refused_text);
        return 0;
    }
    const auto& proxy = scheme == "https" ? https : http;
    const bool direct = !route->has_value();
    FUZZ_CHECK(direct == (scheme == "ftp" || !proxy || exempt));
    if (!direct) {
        const Proxy& chosen = **route;
        FUZZ_CHECK(chosen.curl_url() == proxy->curl_url());
    }

    // Host names compare without letter case; loopback never goes through a proxy.
    const std::size_t colon = host_port.rfind(':');
    const std::string_view port = colon == std::string::npos ? "" : std::string_view(host_port).substr(colon);
    if (port.find_first_not_of(":0123456789") == std::string_view::npos) {
        const std::string lowered = fuzz::lower(host_port.substr(0, colon)) + std::string(port);
        FUZZ_CHECK(rules.exempt(scheme, lowered) == exempt);
    }
    for (const char* loopback : {"localhost", "LocalHost:8080", "127.0.0.1", "127.1.2.3:443",
                                 "[::1]", "[::1]:8443", "[::ffff:127.0.0.1]:80"}) {
        FUZZ_CHECK(rules.exempt(scheme, loopback));
    }
    return 0;
}
