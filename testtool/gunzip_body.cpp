/*
 * Decides whether an answer's gzip is undone here and drops the two headers that describe the
 * compressed bytes.
 */
#include "testtool/gunzip_body.hpp"

namespace testtool {

bool decompress_answer(bool gzip_requested, platform::http::Headers& headers) {
    if (!gzip_requested || !platform::http::iequals(headers.get("Content-Encoding"), "gzip")) return false;
    headers.remove("Content-Encoding");
    headers.remove("Content-Length");
    return true;
}

}  // namespace testtool
