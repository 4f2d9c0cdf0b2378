/*
 * Logs the error text, then sends that same text as the body of a 502.
 */
#include "testtool/api/dial_failure.hpp"

#include "platform/log.hpp"
#include "testtool/api/text_response.hpp"

namespace testtool {

void respond_dial_failure(platform::http::ResponseWriter& w, std::string_view error) {
    platform::log::line(error);
    respond_text(w, 502, error);
}

}  // namespace testtool
