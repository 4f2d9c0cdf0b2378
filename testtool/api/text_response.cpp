/*
 * Sends the content type, status and text in that order, as headers precede the body.
 */
#include "testtool/api/text_response.hpp"

#include <string>

namespace testtool {

void respond_text(platform::http::ResponseWriter& w, int status, std::string_view text) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(status);
    w.write(std::string(text) + '\n');
}

}  // namespace testtool
