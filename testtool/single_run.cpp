/*
 * Sends the 409 refusal, setting the content type before write_header and the body last.
 */
#include "testtool/single_run.hpp"

namespace testtool {

void answer_busy(platform::http::ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(409);
    w.write("a run is already in progress\n");
}

}  // namespace testtool
