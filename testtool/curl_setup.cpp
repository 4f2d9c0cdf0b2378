#include "testtool/curl_setup.hpp"

namespace testtool::curl_setup {

using platform::http::iequals;

const Settings& settings() {
    static const Settings s;
    return s;
}

void configure_multi(CURLM* multi, const Settings& s) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, s.max_connections);
}

void configure_connection(CURL* easy, const Settings& s) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Answers are relayed as they come: transfer coding removed, content coding untouched.
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Certificates are checked against the system's trust store, for the upstream host name.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, s.receive_buffer);
}

void configure_proxy(CURL* easy, const std::string& proxy_url) {
    // An empty text means no proxy at all, whatever the environment says.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
}

bool sends_empty_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

std::vector<std::string> request_header_lines(const OutboundRequest& request) {
    std::vector<std::string> lines;
    lines.reserve(request.headers.fields().size() + 4);
    lines.push_back("Host: " + (request.host_header.empty() ? request.host : request.host_header));
    for (const auto& [name, value] : request.headers.fields()) {
        if (iequals(name, "Host") || iequals(name, "Content-Length") ||
            iequals(name, "Transfer-Encoding")) {
            continue;  // the client's own: from the Host value and the body's framing
        }
        if (value.empty()) {
            // "Name;" sends the field with an empty value; an empty User-Agent is never sent.
            if (!iequals(name, "User-Agent")) lines.push_back(name + ";");
            continue;
        }
        lines.push_back(name + ": " + value);
    }
    // Empty values stop libcurl from adding fields of its own.
    if (!request.headers.has("Accept")) lines.emplace_back("Accept:");
    if (!request.headers.has("Expect")) lines.emplace_back("Expect:");
    if (request.body_length < 0) lines.emplace_back("Transfer-Encoding: chunked");
    return lines;
}

void configure_request(CURL* easy, const OutboundRequest& request, curl_slist* header_list) {
    const std::string url = request.scheme + "://" + request.host + request.target;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // The target goes on the request line exactly as formed, never re-encoded.
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, request.target.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        return;
    }
    if (request.body_length != 0 || sends_empty_body(request.method)) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.body_length));
    }
}

}  // namespace testtool::curl_setup
