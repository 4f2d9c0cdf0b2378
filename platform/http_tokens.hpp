#pragma once
// The token lists of HTTP header values (Connection, Expect, Te): comma-separated, blanks
// and tabs around each token ignored, letters compared without case.
#include <string_view>

#include "platform/http_types.hpp"

namespace platform::http {

// True when the comma-separated value holds the token.
bool has_token(std::string_view value, std::string_view token);

// has_token over every value of the named header.
bool any_value_has_token(const Headers& headers, std::string_view name, std::string_view token);

}  // namespace platform::http
