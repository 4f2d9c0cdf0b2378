#include "testtool/outbound/curl/curl_setup.hpp"

#include <algorithm>
#include <utility>

#include "testtool/outbound/http1/request_fields.hpp"

namespace testtool::curl_setup {

void configure_multi(CURLM* multi, const OutboundSettings& s) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, s.max_connections);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

void configure_connection(CURL* easy, const OutboundSettings& s, bool allow_http2) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     static_cast<long>(allow_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    // Concurrent exchanges wait for a connection that may carry several rather than each
    // opening its own.
    if (allow_http2) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Answers are relayed as they come: transfer coding removed, content coding untouched
    // (the client decompresses only what it asked for itself).
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Certificates are checked against the system's trust store, for the upstream host name.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Revocation is checked where the TLS library does so (Schannel on Windows), but a
    // revocation server out of reach does not fail the exchange.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS,
                     static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, s.keepalive_seconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, s.keepalive_seconds);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, s.idle_seconds);
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, s.expect_continue_ms);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, s.receive_buffer);
}

namespace {

// Header lists that libcurl keeps a pointer to for every transfer through a proxy.
curl_slist* proxy_header_list() {
    // libcurl would say "Proxy-Connection: Keep-Alive" to the proxy on its own.
    static curl_slist* list = curl_slist_append(nullptr, "Proxy-Connection:");
    return list;
}

}  // namespace

void apply_route(CURL* easy, const RoutePlan& plan) {
    if (!plan.proxy) {
        // An empty text means no proxy at all, whatever the environment says.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        return;
    }
    const Proxy& p = *plan.proxy;
    curl_easy_setopt(easy, CURLOPT_PROXY, p.curl_url().c_str());
    // The exemptions are already applied; libcurl would read NO_PROXY from the environment.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, plan.tunnel ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxy_header_list());
    if (p.has_credentials) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, p.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, p.password.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
}

std::vector<std::string> request_header_lines(const OutboundRequest& request) {
    std::vector<std::string> lines;
    lines.reserve(request.headers.fields().size() + 5);
    for_each_request_field(request, [&lines](std::string_view name, std::string_view value) {
        // "Name;" sends the field with an empty value.
        std::string line(name);
        if (value.empty()) {
            line += ';';
        } else {
            line += ": ";
            line += value;
        }
        lines.push_back(std::move(line));
    });
    // Empty values stop libcurl from adding fields of its own.
    if (!request.headers.has("Accept")) lines.emplace_back("Accept:");
    if (!request.headers.has("Expect")) lines.emplace_back("Expect:");
    if (!request.headers.has("Proxy-Connection")) lines.emplace_back("Proxy-Connection:");
    return lines;
}

std::size_t built_head_bound(const OutboundRequest& request, const RoutePlan& route) {
    // The lines request_header_lines gives it, each at most "Name: value" and CRLF, the
    // client's own Accept-Encoding, the framing line and the empty line.
    constexpr std::size_t own_lines = 256;
    std::size_t size = request.method.size() + 1 + request.target.size() + sizeof " HTTP/1.1\r\n" +
                       sizeof "Host: \r\n" + std::max(request.host_header.size(), request.host.size()) +
                       own_lines;
    if (route.absolute_form) size += request.scheme.size() + 3 + request.host.size();
    for (const auto& [name, value] : request.headers.fields()) size += name.size() + value.size() + 4;
    if (route.proxy && route.proxy->has_credentials) {
        // "Proxy-Authorization: Basic " and the base64 text of "user:password".
        const std::size_t credentials = route.proxy->user.size() + 1 + route.proxy->password.size();
        size += 32 + (credentials + 2) / 3 * 4;
    }
    return size;
}

std::string request_target(const OutboundRequest& request, bool absolute_form) {
    if (!absolute_form) return request.target;
    return request.scheme + "://" + request.host + request.target;
}

void configure_request(CURL* easy, const OutboundRequest& request, const std::string& target,
                       curl_slist* header_list) {
    const std::string url = request.scheme + "://" + request.host + request.target;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // The target goes on the request line exactly as formed, never re-encoded.
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, target.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        return;
    }
    if (request.body_length != 0 || sends_empty_body(request.method)) {
        // A length of -1 goes chunked on HTTP/1.1 and as plain data frames on HTTP/2.
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.body_length));
    }
}

}  // namespace testtool::curl_setup
