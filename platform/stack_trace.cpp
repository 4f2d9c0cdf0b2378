#include "platform/stack_trace.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace platform {

std::string stack_trace(std::size_t max_bytes) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string line = names ? names[i] : "?";
        line.push_back('\n');
        if (out.size() + line.size() > max_bytes) break;
        out += line;
    }
    std::free(names);
    return out;
}

}  // namespace platform
