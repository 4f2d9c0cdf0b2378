#pragma once
// The response of a probe whose connect to the test peer failed: status 502 with the error text.
#include <string_view>

#include "platform/http_types.hpp"

namespace testtool {

// Logs the error line and responds 502, "text/plain; charset=utf-8", the text and a line end.
void respond_dial_failure(platform::http::ResponseWriter& w, std::string_view error);

}  // namespace testtool
