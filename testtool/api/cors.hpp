#pragma once
// The origin policy of the browser-facing routes.
#include <array>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"

namespace testtool {

// The origins whose pages may read the agent's answers, byte for byte.
const std::array<std::string_view, 4>& allowed_origins();

// The Access-Control-Allow-Origin value for a request's origin: the origin itself when it
// is allowed, else the fallback (the testServer value as given).
std::string_view allowed_origin_for(std::string_view origin, std::string_view fallback);

// Wraps a handler: adds one Access-Control-Allow-Origin header, then runs it. fallback is the
// value for an origin not on the list (the testServer value as given).
platform::http::Handler cors(platform::http::Handler next, std::string fallback);

}  // namespace testtool
