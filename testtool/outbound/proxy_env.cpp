#include "testtool/outbound/proxy_env.hpp"

#include <algorithm>
#include <utility>

#include "platform/host_port.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace testtool {
namespace {

bool accepted_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "socks5";
}

// A port number 1..65535 in decimal; 0 when the text is anything else.
unsigned port_number(std::string_view text) {
    if (text.empty() || text.size() > 5) return 0;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535 ? value : 0;
}

unsigned default_port(std::string_view scheme) {
    if (scheme == "https") return 443;
    if (scheme == "socks5") return 1080;
    return 80;
}

// "[v6]" without a port: the text inside the brackets; otherwise nullopt.
std::optional<std::string_view> unbracket(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        return text.substr(1, text.size() - 2);
    }
    return std::nullopt;
}

// IPv4-mapped IPv6 addresses compare as the IPv4 address they carry.
platform::IpAddress canonical(platform::IpAddress ip) {
    if (!ip.v6 || !ip.is_v4_like()) return ip;
    return platform::IpAddress::v4_of(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
}

bool is_loopback(const platform::IpAddress& ip) {
    if (!ip.v6) return ip.bytes[0] == 127;
    return std::all_of(ip.bytes.begin(), ip.bytes.end() - 1,
                       [](std::uint8_t b) { return b == 0; }) &&
           ip.bytes[15] == 1;
}

bool same_address(const platform::IpAddress& a, const platform::IpAddress& b) {
    return a.v6 == b.v6 && a.bytes == b.bytes;
}

bool in_range(const platform::IpAddress& ip, const platform::IpAddress& net, unsigned bits) {
    if (ip.v6 != net.v6) return false;
    for (std::size_t i = 0; bits > 0; ++i) {
        const unsigned take = std::min(bits, 8u);
        const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
        if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

// "address/bits" with bits within the address's width.
std::optional<std::pair<platform::IpAddress, unsigned>> parse_cidr(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ip = platform::parse_ip(text.substr(0, slash));
    const std::string_view digits = text.substr(slash + 1);
    if (!ip || digits.empty() || digits.size() > 3) return std::nullopt;
    unsigned bits = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    if (bits > (ip->v6 ? 128u : 32u)) return std::nullopt;
    if (ip->v6 && ip->is_v4_like() && bits >= 96) return std::pair{canonical(*ip), bits - 96};
    return std::pair{*ip, bits};
}

// An IPv6 address, optionally with a zone of unreserved URL characters ("fe80::1%eth0").
bool ipv6_with_zone(std::string_view host) {
    const std::size_t percent = host.find('%');
    const auto ip = platform::parse_ip(host.substr(0, percent));
    if (!ip || !ip->v6) return false;
    if (percent == std::string_view::npos) return true;
    const std::string_view zone = host.substr(percent + 1);
    if (zone.empty()) return false;
    for (const char c : zone) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (!unreserved) return false;
    }
    return true;
}

}  // namespace

ProxyEnvironment read_proxy_environment(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
    // Of each pair the first variable that is set and not empty counts.
    const auto either = [&](const char* upper, const char* lower_name) {
        if (auto value = lookup(upper); value && !value->empty()) return std::move(*value);
        return lookup(lower_name).value_or(std::string());
    };
    ProxyEnvironment env;
    env.https_proxy = either("HTTPS_PROXY", "https_proxy");
    env.http_proxy = either("HTTP_PROXY", "http_proxy");
    env.no_proxy = either("NO_PROXY", "no_proxy");
    const auto method = lookup("REQUEST_METHOD");
    env.cgi = method && !method->empty();
    return env;
}

std::string Proxy::curl_url() const {
    std::string out = scheme == "socks5" ? "socks5h" : scheme;
    out += "://";
    // An IPv6 literal in brackets; a percent sign (of a zone, or escaped in a name) is
    // escaped in URL form.
    const bool v6 = host.find(':') != std::string::npos;
    if (v6) out += '[';
    for (const char c : host) {
        if (c == '%') {
            out += "%25";
        } else {
            out += c;
        }
    }
    if (v6) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

std::optional<Proxy> parse_proxy(std::string_view value) {
    if (value.empty()) return std::nullopt;
    platform::Result<platform::Url> parsed = platform::parse_url(value);
    if (!parsed || !accepted_scheme(parsed->scheme)) {
        parsed = platform::parse_url("http://" + std::string(value));
        if (!parsed) return std::nullopt;
    }
    const platform::Url& url = *parsed;
    if (!accepted_scheme(url.scheme)) return std::nullopt;

    Proxy proxy;
    proxy.scheme = url.scheme;
    proxy.host = url.hostname();
    // A host in brackets must be an IPv6 address (its zone made of characters that survive
    // the URL form); anything else names no reachable proxy.
    if (proxy.host.empty() || proxy.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    const bool bracketed = !url.host.empty() && url.host.front() == '[';
    if ((bracketed || proxy.host.find(':') != std::string::npos) && !ipv6_with_zone(proxy.host)) {
        return std::nullopt;
    }
    const std::string port = url.port();
    proxy.port = port.empty() ? default_port(url.scheme) : port_number(port);
    if (proxy.port == 0) return std::nullopt;
    proxy.has_credentials = url.has_user;
    proxy.user = url.username;
    proxy.password = url.password;
    return proxy;
}

std::vector<ProxyRules::Entry> ProxyRules::parse_no_proxy(std::string_view list) {
    std::vector<Entry> entries;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string item = platform::ascii_lower(platform::trim(list.substr(0, comma), " \t\r\n\v\f"));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (item.empty()) continue;

        Entry entry;
        if (item == "*") {
            entry.kind = Entry::Kind::any;
            entries.push_back(std::move(entry));
            continue;
        }
        if (const auto cidr = parse_cidr(item)) {
            entry.kind = Entry::Kind::range;
            entry.address = cidr->first;
            entry.prefix_bits = cidr->second;
            entries.push_back(std::move(entry));
            continue;
        }
        std::string_view host = item;
        if (const auto parts = platform::split_host_port(item)) {
            if (parts->host.empty()) continue;  // ":port" alone names no host
            host = parts->host;
            entry.port = std::string(parts->port);
        } else if (const auto inner = unbracket(item); inner && platform::parse_ip(*inner)) {
            host = *inner;
        }
        if (const auto ip = platform::parse_ip(host)) {
            entry.kind = Entry::Kind::address;
            entry.address = canonical(*ip);
            entries.push_back(std::move(entry));
            continue;
        }
        // A domain: "name" matches the name and the names below it; ".name" and "*.name"
        // only the names below.
        if (host.substr(0, 2) == "*.") host.remove_prefix(1);
        entry.kind = Entry::Kind::domain;
        entry.match_host = host[0] != '.';
        entry.domain = entry.match_host ? "." + std::string(host) : std::string(host);
        entries.push_back(std::move(entry));
    }
    return entries;
}

ProxyRules::ProxyRules(const ProxyEnvironment& env)
    : https_(parse_proxy(env.https_proxy)),
      http_(parse_proxy(env.http_proxy)),
      cgi_(env.cgi),
      entries_(parse_no_proxy(env.no_proxy)) {}

ProxyRules::Route ProxyRules::route(std::string_view scheme, std::string_view host_port) const {
    const std::optional<Proxy>* proxy = nullptr;
    if (scheme == "https") {
        proxy = &https_;
    } else if (scheme == "http") {
        proxy = &http_;
        // Under CGI a client could set HTTP_PROXY through a "Proxy" request header.
        if (http_ && cgi_) return platform::fail(std::string(cgi_proxy_refused_text));
    }
    if (proxy == nullptr || !*proxy || exempt(scheme, host_port)) return std::optional<Proxy>();
    return *proxy;
}

bool ProxyRules::exempt(std::string_view scheme, std::string_view host_port) const {
    platform::HostPort parts{host_port, {}};
    if (const auto split = platform::split_host_port(host_port)) {
        parts = *split;
    } else if (const auto inner = unbracket(host_port)) {
        parts.host = *inner;
    }
    const std::string host = platform::ascii_lower(parts.host);
    const std::string port =
        parts.port.empty() ? std::to_string(default_port(scheme)) : std::string(parts.port);

    if (host == "localhost") return true;
    std::optional<platform::IpAddress> ip = platform::parse_ip(host);
    if (ip) {
        ip = canonical(*ip);
        if (is_loopback(*ip)) return true;
    }

    const auto port_matches = [&](const Entry& e) { return e.port.empty() || e.port == port; };
    for (const Entry& e : entries_) {
        switch (e.kind) {
            case Entry::Kind::any:
                return true;
            case Entry::Kind::address:
                if (ip && same_address(*ip, e.address) && port_matches(e)) return true;
                break;
            case Entry::Kind::range:
                if (ip && in_range(*ip, e.address, e.prefix_bits)) return true;
                break;
            case Entry::Kind::domain: {
                // Also applied to hosts written as addresses, as the name rules do not care.
                const bool below = host.ends_with(e.domain);
                const bool itself = e.match_host && host == std::string_view(e.domain).substr(1);
                if ((below || itself) && port_matches(e)) return true;
                break;
            }
        }
    }
    return false;
}

}  // namespace testtool
