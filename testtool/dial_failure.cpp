/*
 * Reports one error text twice, as a log line and as the body of a plain-text 502 answer.
 */
#include "testtool/dial_failure.hpp"

#include <string>

#include "platform/log.hpp"

namespace testtool {

void respond_dial_failure(platform::http::ResponseWriter& w, std::string_view error) {
    platform::log::line(error);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(502);
    w.write(std::string(error) + '\n');
}

}  // namespace testtool
