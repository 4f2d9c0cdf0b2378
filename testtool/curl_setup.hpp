#pragma once
// The outbound client's settings and how they become libcurl options: the multi handle,
// each connection's protocol and TLS settings, the proxy, and the request itself.
#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "testtool/outbound_request.hpp"

namespace testtool::curl_setup {

struct Settings {
    long max_connections = 100;    // connections kept in the pool, in all
    long receive_buffer = 32768;  // bytes libcurl reads from a connection at once
};

const Settings& settings();

// The multi handle that carries every transfer and owns the connection pool.
void configure_multi(CURLM* multi, const Settings& s);

// Protocol, TLS and behaviour settings of one transfer.
void configure_connection(CURL* easy, const Settings& s);

// The proxy of one transfer: "" for a direct connection. libcurl never reads the
// environment itself.
void configure_proxy(CURL* easy, const std::string& proxy_url);

// The header lines libcurl gets for a request: every prepared header, the Host line, the
// framing of the body, and empty lines that suppress libcurl's own Accept and Expect.
std::vector<std::string> request_header_lines(const OutboundRequest& request);

// True when a request without a body still says "Content-Length: 0" (methods that carry one).
bool sends_empty_body(std::string_view method);

// URL, method, header list and body framing of one request. The list must outlive the
// transfer.
void configure_request(CURL* easy, const OutboundRequest& request, curl_slist* header_list);

}  // namespace testtool::curl_setup
