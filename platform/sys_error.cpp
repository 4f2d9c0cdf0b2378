#include "platform/sys_error.hpp"

#include <cstring>

namespace platform {

std::string sys_error_text(int err) {
    char buf[256];
#ifdef _WIN32
    if (::strerror_s(buf, sizeof buf, err) != 0) buf[0] = '\0';
    std::string out = buf;
#else
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    std::string out = text;
#endif
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
        out[0] = static_cast<char>(out[0] + 32);
    }
    return out;
}

}  // namespace platform
