#pragma once
// The UDP port probe.
#include "platform/http_types.hpp"

namespace testtool {

void PortTest(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace testtool
