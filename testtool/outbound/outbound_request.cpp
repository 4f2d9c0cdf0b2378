#include "testtool/outbound/outbound_request.hpp"

#include "platform/http_tokens.hpp"
#include "platform/quote.hpp"

namespace testtool {

platform::Result<void> check_destination(std::string_view scheme, std::string_view host) {
    if (scheme != "http" && scheme != "https") {
        return platform::fail("unsupported protocol scheme " + platform::quote(scheme));
    }
    if (host.empty()) return platform::fail("http: no Host in request URL");
    return platform::ok();
}

bool asks_gzip(std::string_view method, const platform::http::Headers& headers) {
    return !headers.has("Accept-Encoding") && !headers.has("Range") && method != "HEAD";
}

platform::Result<std::size_t> read_body_piece(const OutboundRequest& request, char* buffer,
                                              std::size_t size) {
    const std::ptrdiff_t n = request.read_body ? request.read_body(buffer, size) : 0;
    if (n >= 0) return static_cast<std::size_t>(n);
    return platform::fail(std::string(is_cancelled(request) ? cancelled_text : body_read_failed_text));
}

bool expects_continue(const OutboundRequest& request) {
    return request.method != "HEAD" && request.body_length != 0 &&
           platform::http::any_value_has_token(request.headers, "Expect", "100-continue");
}

}  // namespace testtool
