#pragma once
// GET /version: the agent's name and version and a line end, for the page's report.
#include "platform/http_types.hpp"

namespace testtool {

void version(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace testtool
