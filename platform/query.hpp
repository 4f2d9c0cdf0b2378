#pragma once
// Parameters of a request's query text ("a=1&b=two"), decoded as a browser's form encoding
// writes them: "+" for a blank, "%XX" for any byte.
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace platform::query {

// The decoded value of the first parameter of that name: nullopt when the name is absent, an
// error when the query cannot be decoded (a "%" without two hexadecimal digits). A parameter
// without "=" has the empty value.
Result<std::optional<std::string>> first_value(std::string_view raw_query, std::string_view name);

// "%XX" and "+" decoded; an error names the first malformed escape (control bytes in it
// shown as "?", so that it stays one line).
Result<std::string> unescape(std::string_view text);

// True when the first parameter of that name decodes to want; false when it is absent, has
// another value, or the query cannot be decoded.
bool value_is(std::string_view raw_query, std::string_view name, std::string_view want);

}  // namespace platform::query
