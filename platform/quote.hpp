#pragma once
// The %q text form: double quotes, backslash escapes for '"' and '\\', and escapes for
// everything that cannot be printed (\a \b \f \n \r \t \v, \xNN for bytes that are not
// UTF-8, \uNNNN and \UNNNNNNNN for unprintable code points).
#include <string>
#include <string_view>

namespace platform {

std::string quote(std::string_view text);

}  // namespace platform
