#pragma once
// The header fields of an outbound request's head, in the order they go out, whichever wire
// writes them (libcurl's header list or the agent's own HTTP/1.1 bytes): the Host line (the
// browser's Host value, else the destination host), every prepared header but Host and the
// framing headers (the body's framing is the wire's own) and an empty User-Agent, then
// "Accept-Encoding: gzip" when the client asks for it itself.
#include <string_view>

#include "platform/http_types.hpp"
#include "testtool/outbound/outbound_request.hpp"

namespace testtool {

// Calls field(name, value) for each field of the head; an empty value is a field sent empty.
template <class Field>
void for_each_request_field(const OutboundRequest& request, Field&& field) {
    using platform::http::iequals;
    field(std::string_view("Host"),
          std::string_view(request.host_header.empty() ? request.host : request.host_header));
    for (const auto& [name, value] : request.headers.fields()) {
        if (iequals(name, "Host") || iequals(name, "Content-Length") ||
            iequals(name, "Transfer-Encoding")) {
            continue;
        }
        if (value.empty() && iequals(name, "User-Agent")) continue;
        field(std::string_view(name), std::string_view(value));
    }
    if (request.gzip) field(std::string_view("Accept-Encoding"), std::string_view("gzip"));
}

// True when a request without a body still says "Content-Length: 0" (methods that carry one).
inline bool sends_empty_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace testtool
