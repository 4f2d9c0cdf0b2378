#include "testtool/outbound_request.hpp"

#include "platform/quote.hpp"

namespace testtool {

std::optional<std::string> destination_error(std::string_view scheme, std::string_view host) {
    if (scheme != "http" && scheme != "https") {
        return "unsupported protocol scheme " + platform::quote(scheme);
    }
    if (host.empty()) return std::string("http: no Host in request URL");
    return std::nullopt;
}

}  // namespace testtool
