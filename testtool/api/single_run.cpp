#include "testtool/api/single_run.hpp"

#include "testtool/api/text_response.hpp"

namespace testtool {

void respond_busy(platform::http::ResponseWriter& w) {
    respond_text(w, 409, "a run is already in progress");
}

}  // namespace testtool
