#pragma once
// A text trace of the calling thread's stack, at most max_bytes long.
#include <cstddef>
#include <string>

namespace platform {

std::string stack_trace(std::size_t max_bytes);

}  // namespace platform
