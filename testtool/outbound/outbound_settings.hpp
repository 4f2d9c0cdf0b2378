#pragma once
// The outbound client's settings, handed to it (and by it to each exchange): time limits,
// pool limits and the proxy rules.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "testtool/outbound/proxy_env.hpp"

namespace testtool {

struct OutboundSettings {
    long max_connections = 100;               // idle connections kept in the pool, in all
    long idle_per_destination = 2;            // idle connections kept per destination
    long idle_seconds = 90;                   // an idle connection is not used after this
    long connect_timeout_ms = 30000;          // name resolution, connection, proxy, TLS
    std::chrono::milliseconds tls_handshake{10000};  // the TLS handshake alone
    long keepalive_seconds = 30;              // TCP keep-alive probes on outbound connections
    long expect_continue_ms = 1000;           // wait for "100 Continue" when Expect asks for it
    long receive_buffer = 32768;              // bytes libcurl reads from a connection at once
    std::size_t engines = 0;                  // threads that carry exchanges; 0: one per usable
                                              // core, at most max_engines (engine_choice.hpp)
    ProxyRules proxies{ProxyEnvironment{}};   // none by default: every route is direct
};

// The defaults, with the proxy rules of the environment that lookup reads.
inline OutboundSettings outbound_settings(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
    OutboundSettings s;
    s.proxies = ProxyRules(read_proxy_environment(lookup));
    return s;
}

}  // namespace testtool
