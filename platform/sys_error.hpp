#pragma once
// The system's description of an error number, in the lower-case form used in log lines.
#include <string>

namespace platform {

std::string sys_error_text(int err);

}  // namespace platform
