/*
 * Converts between UTF-8 and UTF-16 with two system calls per direction: the first asks for the
 * length, the second fills a string of that size. Empty input and a failed sizing call both give
 * an empty string.
 */
#include "platform/wide_text.hpp"

#ifdef _WIN32
#include <windows.h>

namespace platform::wide {

std::wstring from_utf8(std::string_view text) {
    const int size = static_cast<int>(text.size());
    // Passing the length means the input needs no terminating null and n counts none.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

std::string to_utf8(std::wstring_view text) {
    const int size = static_cast<int>(text.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace platform::wide
#endif
