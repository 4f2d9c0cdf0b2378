#pragma once
// The HTTP handler that serves the test page's files from one folder, GET and HEAD only.
#include <string>

#include "platform/http_types.hpp"

namespace testpeer {

platform::http::Handler page_handler(std::string page_dir);

}  // namespace testpeer
