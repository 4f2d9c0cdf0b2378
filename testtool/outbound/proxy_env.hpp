#pragma once
// Which proxy, if any, carries a relay: the proxy settings of the environment, read once,
// and the rules that pick a proxy for an upstream (scheme, NO_PROXY, CGI).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_text.hpp"
#include "platform/result.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool {

// The environment variables that choose a proxy, as read at start.
struct ProxyEnvironment {
    std::string https_proxy;  // HTTPS_PROXY, else https_proxy: the first set and not empty
    std::string http_proxy;   // HTTP_PROXY, else http_proxy
    std::string no_proxy;     // NO_PROXY, else no_proxy
    bool cgi = false;         // REQUEST_METHOD set and not empty
};

// Reads the variables through lookup (nullopt: not set).
ProxyEnvironment read_proxy_environment(
    const std::function<std::optional<std::string>(const char*)>& lookup);

// A usable proxy.
struct Proxy {
    std::string scheme;    // "http", "https" or "socks5"
    std::string host;      // without brackets for IPv6
    unsigned port = 0;     // as written, else 80 (http), 443 (https), 1080 (socks5)
    bool has_credentials = false;
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded

    // The proxy without credentials, in the form libcurl takes: "http://host:port",
    // "https://host:port" or "socks5h://host:port" (names resolved by the proxy); IPv6 hosts
    // bracketed. Never holds a secret, so it may be logged.
    std::string curl_url() const;
};

// A proxy variable's value: a URL with scheme http, https or socks5; any other value is read
// again with "http://" in front; nullopt when it does not parse even so, or names no host.
std::optional<Proxy> parse_proxy(std::string_view value);

// The proxy rules of the process.
class ProxyRules {
public:
    explicit ProxyRules(const ProxyEnvironment& env);

    // The route to an upstream ("http" or "https"; host as written in the URL, with
    // ":port" when written, IPv6 in brackets): the proxy, nullopt for a direct connection,
    // or the error that fails the relay (the CGI refusal).
    using Route = platform::Result<std::optional<Proxy>>;
    Route route(std::string_view scheme, std::string_view host_port) const;

    // True when NO_PROXY (or the loopback rule) exempts host_port; the default port of the
    // scheme applies when none is written.
    bool exempt(std::string_view scheme, std::string_view host_port) const;

private:
    // One NO_PROXY entry.
    struct Entry {
        enum class Kind { any, address, range, domain } kind = Kind::domain;
        platform::IpAddress address;  // address and range; IPv4-mapped IPv6 held as IPv4
        unsigned prefix_bits = 0;     // range only
        std::string domain;           // domain only: with a leading "."
        bool match_host = false;      // a domain entry also matches the name itself
        std::string port;             // address and domain: empty for any port
    };
    static std::vector<Entry> parse_no_proxy(std::string_view list);

    std::optional<Proxy> https_;
    std::optional<Proxy> http_;
    bool cgi_ = false;
    std::vector<Entry> entries_;
};

}  // namespace testtool
