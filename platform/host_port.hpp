#pragma once
// "host:port" texts: the strict form the network layer dials and servers report, and the
// lenient authority of a URL, whose port may be missing.
#include <string_view>

#include "platform/result.hpp"

namespace platform {

struct HostPort {
    std::string_view host;  // without the brackets of an IPv6 literal
    std::string_view port;  // the text after the last colon, unchecked
};

// "host:port" or "[host]:port". On failure the reason, such as "missing port in address",
// "too many colons in address", "missing ']' in address" or "unexpected '[' in address".
Result<HostPort> split_host_port(std::string_view address);

// A URL's host with an optional ":port" (digits only, possibly none): the port is split off
// only when it has that form, and the brackets of an IPv6 literal are dropped.
HostPort split_optional_port(std::string_view authority);

// "" or ":" followed by decimal digits only.
bool valid_optional_port(std::string_view colon_port);

}  // namespace platform
