/*
 * Replies with a fixed "pong" line, whatever the request holds.
 */
#include "testtool/api/ping_route.hpp"

namespace testtool {

void ping(platform::http::ResponseWriter& w, platform::http::Request&) { w.write("pong\n"); }

}  // namespace testtool
