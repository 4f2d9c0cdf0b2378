#pragma once
// UTF-8 to and from the UTF-16 of Windows' wide-character calls (Windows only).
#ifdef _WIN32
#include <string>
#include <string_view>

namespace platform::wide {

std::wstring from_utf8(std::string_view text);
std::string to_utf8(std::wstring_view text);

}  // namespace platform::wide
#endif
