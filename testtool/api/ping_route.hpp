#pragma once
// The liveness handler.
#include "platform/http_types.hpp"

namespace testtool {

void ping(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace testtool
