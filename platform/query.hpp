#pragma once
// Values of a URL's query ("a=1&b=two"), percent-decoded, "+" read as a blank.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of the first parameter with that name (a name without "=" has the empty value);
// nullopt when there is none.
std::optional<std::string> query_value(std::string_view raw_query, std::string_view name);

}  // namespace platform
