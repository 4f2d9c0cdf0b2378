/*
 * Looks up one variable and keeps unset apart from set but empty, using the system call on Windows
 * and getenv elsewhere.
 */
#include "platform/environment.hpp"

#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "platform/wide_text.hpp"
#else
#include <cstdlib>
#endif

namespace platform::env {

#ifdef _WIN32

// The environment block itself, in UTF-8: the C runtime's copy cannot hold an empty value.
std::optional<std::string> lookup(const char* name) {
    const std::wstring key = wide::from_utf8(name);
    std::vector<wchar_t> value(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(),
                                                  static_cast<DWORD>(value.size()));
        // Zero comes back both for an unset variable and for an empty value; the last error,
        // cleared before the call, tells them apart.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // On success n excludes the terminator; otherwise it is the size needed, terminator
        // included. A value of 256 characters gives 257, and the loop asks again in case the value
        // has grown meanwhile.
        if (n < value.size()) return wide::to_utf8(std::wstring_view(value.data(), n));
        value.resize(n);
    }
}

#else

std::optional<std::string> lookup(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

#endif

}  // namespace platform::env
