#pragma once
// The byte tunnel of a granted protocol switch: the browser's connection is taken over, the
// 101 answer written to it, and bytes then flow both ways between the browser and the test
// server until either side ends; then both connections close and nothing is logged.
#include <memory>
#include <optional>
#include <string>

#include "platform/http_types.hpp"
#include "platform/result.hpp"
#include "testtool/outbound/http1/response_head.hpp"

namespace testtool {

// Runs the tunnel to its end. Fails with the error of a failed takeover or of a failed
// write of the 101 answer, which the caller reports as a failed relay.
platform::Result<void> run_tunnel(platform::http::ResponseWriter& w, platform::http::Request& r,
                                  const ResponseHead& head,
                                  std::unique_ptr<platform::http::Connection> upstream);

}  // namespace testtool
