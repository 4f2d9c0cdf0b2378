/*
 * Answers with the program's name and its configured version on one line.
 */
#include "testtool/api/version_route.hpp"

#include <string>

#include "testtool/build_config.hpp"

namespace testtool {

void version(platform::http::ResponseWriter& w, platform::http::Request&) {
    w.write(std::string("testtool ") + build_config::version + '\n');
}

}  // namespace testtool
