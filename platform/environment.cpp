#include "platform/environment.hpp"

#include <cstdlib>

namespace platform::env {

std::optional<std::string> lookup(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace platform::env
