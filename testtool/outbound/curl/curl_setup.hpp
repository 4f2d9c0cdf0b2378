#pragma once
// How the outbound client's settings become libcurl options: the multi handle,
// each connection's protocol and TLS settings, the route (direct or through a proxy), and
// the request itself.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testtool/outbound/outbound_request.hpp"
#include "testtool/outbound/outbound_settings.hpp"
#include "testtool/outbound/proxy_env.hpp"
#include "testtool/outbound/route_plan.hpp"
#include "testtool/outbound/http1/request_fields.hpp"

namespace testtool::curl_setup {

// The multi handle that carries every transfer and owns the connection pool.
void configure_multi(CURLM* multi, const OutboundSettings& s);

// Protocol, TLS and behaviour settings of one transfer. allow_http2: offer "h2" before
// "http/1.1" to an https destination; false keeps the connection on HTTP/1.1.
void configure_connection(CURL* easy, const OutboundSettings& s, bool allow_http2);

// The route is planned in route_plan.hpp; these names stay for the options built from it.
using testtool::plan_route;
using testtool::RoutePlan;

// Sets the planned route on a transfer. libcurl never reads the environment itself.
void apply_route(CURL* easy, const RoutePlan& plan);

// The header lines libcurl gets for a request: the fields of its head (request_fields.hpp),
// and empty lines that suppress libcurl's own Accept, Expect
// and Proxy-Connection.
std::vector<std::string> request_header_lines(const OutboundRequest& request);

// libcurl builds a request's head (also the one it turns into HTTP/2 headers) in one buffer
// of less than 1 MiB and fails the transfer beyond it.
inline constexpr std::size_t request_head_limit = std::size_t{1} << 20;

// An upper bound of the head libcurl builds for the request on that route: its request line,
// the header lines it is given, and room for the lines it adds itself (the body's framing and
// the proxy's authorization).
std::size_t built_head_bound(const OutboundRequest& request, const RoutePlan& route);

using testtool::sends_empty_body;

// The request target on the request line: origin form, or scheme://host plus it when the
// request goes to an http proxy as is.
std::string request_target(const OutboundRequest& request, bool absolute_form);

// URL, method, header list and body framing of one request. The list must outlive the
// transfer.
void configure_request(CURL* easy, const OutboundRequest& request, const std::string& target,
                       curl_slist* header_list);

}  // namespace testtool::curl_setup
