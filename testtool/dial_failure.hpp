#pragma once
// The answer of a probe whose UDP connect failed: status 502 with the error text.
#include <string_view>

#include "platform/http_types.hpp"

namespace testtool {

// Logs the error line and answers 502, "text/plain; charset=utf-8", the text and a line end.
void answer_dial_failure(platform::http::ResponseWriter& w, std::string_view error);

}  // namespace testtool
