/*
 * Fills a buffer from getrandom on POSIX systems and reports failure on Windows.
 */
#include "platform/system_random.hpp"

#ifndef _WIN32
#include <sys/random.h>

#include <cerrno>

#include "platform/sys_error.hpp"
#endif

namespace platform {

#ifdef _WIN32

Result<void> system_random_bytes(std::uint8_t*, std::size_t) {
    return fail("getrandom: not supported on Windows");
}

#else

Result<void> system_random_bytes(std::uint8_t* data, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // One call may deliver fewer bytes than asked for, so the next continues behind those
        // already filled; a signal only repeats the call.
        const ssize_t n = ::getrandom(data + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("getrandom: " + sys_error_text(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return ok();
}

#endif

}  // namespace platform
