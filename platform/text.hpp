#pragma once
// Small text rules shared by the protocol readers: trimming, ASCII case folding.
#include <string>
#include <string_view>

namespace platform {

// Blanks and tabs, the optional white space of HTTP and SIP header values.
inline constexpr std::string_view blanks = " \t";

// The text without the given characters at either end.
std::string_view trim(std::string_view text, std::string_view chars = blanks);

// Equal when ASCII letters are compared without case; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b);

// ASCII letters in lower case; other bytes as they are.
std::string ascii_lower(std::string_view text);

}  // namespace platform
