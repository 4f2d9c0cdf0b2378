#pragma once
// Read access to the process environment.
#include <optional>
#include <string>

namespace platform::env {

// The value of the variable name; nullopt when it is not set (an empty value is set).
std::optional<std::string> lookup(const char* name);

}  // namespace platform::env
