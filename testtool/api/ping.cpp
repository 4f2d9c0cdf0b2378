/*
 * Answers every request with "pong" and a line end.
 */
#include "testtool/api/ping.hpp"

namespace testtool {

void ping(platform::http::ResponseWriter& w, platform::http::Request&) { w.write("pong\n"); }

}  // namespace testtool
