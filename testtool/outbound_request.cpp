#include "testtool/outbound_request.hpp"

#include "platform/quote.hpp"
#include "testtool/header_rules.hpp"

namespace testtool {

std::optional<std::string> destination_error(std::string_view scheme, std::string_view host) {
    if (scheme != "http" && scheme != "https") {
        return "unsupported protocol scheme " + platform::quote(scheme);
    }
    if (host.empty()) return std::string("http: no Host in request URL");
    return std::nullopt;
}

bool asks_gzip(std::string_view method, const platform::http::Headers& headers) {
    return !headers.has("Accept-Encoding") && !headers.has("Range") && method != "HEAD";
}

bool expects_continue(const OutboundRequest& request) {
    // Any length but 0 counts as a body, so the undeclared -1 does too.
    return request.method != "HEAD" && request.body_length != 0 &&
           any_value_has_token(request.headers, "Expect", "100-continue");
}

}  // namespace testtool
