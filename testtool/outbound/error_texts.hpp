#pragma once
// Every error text of a relayed exchange, as the relay logs it ("http: proxy error: ..."):
// one definition each, whichever way the request left the agent.
#include <string_view>

namespace testtool {

// The browser went away while its request was under way.
inline constexpr std::string_view cancelled_text = "context canceled";
// The browser's connection failed while the answer was being relayed.
inline constexpr std::string_view browser_failed_text = "browser connection failed";
// The request's body ended before its declared end, or its reading failed.
inline constexpr std::string_view body_read_failed_text = "unexpected EOF reading the request body";
// The test server's connection ended inside the answer.
inline constexpr std::string_view unexpected_eof_text = "unexpected EOF";
// The test server's connection is gone (or never stood).
inline constexpr std::string_view connection_closed_text = "connection closed";
// A request lost with a pooled connection that the test server had closed.
inline constexpr std::string_view server_closed_idle_text = "http: server closed idle connection";
// The TLS handshake ran past its limit.
inline constexpr std::string_view handshake_timeout_text = "net/http: TLS handshake timeout";
// An http proxy is set under CGI.
inline constexpr std::string_view cgi_proxy_refused_text =
    "refusing to use HTTP_PROXY value in CGI environment";
// A 101 answer whose connection cannot become a tunnel.
inline constexpr std::string_view non_writable_switch_text =
    "internal error: 101 switching protocols response with non-writable body";
// The client stopped with the exchange still open.
inline constexpr std::string_view client_closed_text = "outbound client closed";
inline constexpr std::string_view out_of_memory_text = "outbound client: out of memory";
inline constexpr std::string_view cannot_start_text = "outbound client: cannot start the transfer";

}  // namespace testtool
