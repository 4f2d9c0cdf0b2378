/*
 * Captures up to 64 return addresses of the calling thread and writes one per line, with symbol
 * text on POSIX systems, stopping before the line that would exceed max_bytes.
 */
#include "platform/stack_trace.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#else
#include <execinfo.h>
#endif

#include <cstdlib>

namespace platform {

#ifdef _WIN32

// Return addresses only: the program carries no symbols for a lookup.
std::string stack_trace(std::size_t max_bytes) {
    void* frames[64];
    const USHORT n = ::RtlCaptureStackBackTrace(0, 64, frames, nullptr);
    std::string out;
    for (USHORT i = 0; i < n; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%p\n", frames[i]);
        if (out.size() + std::char_traits<char>::length(line) > max_bytes) break;
        out += line;
    }
    return out;
}

#else

std::string stack_trace(std::size_t max_bytes) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        // backtrace_symbols returns null when it can't allocate; each frame then shows as a
        // question mark.
        std::string line = names ? names[i] : "?";
        line.push_back('\n');
        if (out.size() + line.size() > max_bytes) break;
        out += line;
    }
    // The names share one allocation, so a single free releases them.
    std::free(names);
    return out;
}

#endif

}  // namespace platform
