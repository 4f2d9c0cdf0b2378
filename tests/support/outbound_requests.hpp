#pragma once
// Outbound requests as the pass-through prepares them, for tests of the client's wire forms.
#include <initializer_list>
#include <string>
#include <utility>

#include "testtool/outbound/outbound_request.hpp"

namespace testsupport {

struct RequestLine {
    std::string method = "GET";
    std::string scheme = "http";
    std::string host = "up.test:8081";
    std::string target = "/";
};

// The request with the header fields in the order given.
inline testtool::OutboundRequest outbound_request(
    RequestLine line, std::initializer_list<std::pair<const char*, const char*>> fields,
    long long body_length = 0, std::string host_header = "127.0.0.1:8000") {
    testtool::OutboundRequest r;
    r.method = std::move(line.method);
    r.scheme = std::move(line.scheme);
    r.host = std::move(line.host);
    r.target = std::move(line.target);
    r.host_header = std::move(host_header);
    r.body_length = body_length;
    for (const auto& [n, v] : fields) r.headers.add(n, v);
    return r;
}

}  // namespace testsupport
