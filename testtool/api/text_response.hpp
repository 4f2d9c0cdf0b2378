#pragma once
// The agent's own short responses to the browser: a status and one line of plain text.
#include <string_view>

#include "platform/http_types.hpp"

namespace testtool {

// The status, "Content-Type: text/plain; charset=utf-8", the text and a line end.
void respond_text(platform::http::ResponseWriter& w, int status, std::string_view text);

}  // namespace testtool
