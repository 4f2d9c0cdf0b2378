#pragma once
// The rules of a protocol switch (an answer with status 101): whether the grant may be
// accepted, and the answer's head as the browser then receives it.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"
#include "platform/result.hpp"
#include "testtool/outbound/http1/response_head.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool {

// Fails with the error that refuses a 101 answer, checked in this order: a granted protocol
// with a byte outside 0x20..0x7E; a granted protocol other than the requested one (letter
// case aside; requested is "" when the request asked for no switch); an answer without the
// switch headers (Connection naming "upgrade" and an Upgrade value). Success: the grant stands.
platform::Result<void> check_switch(std::string_view requested,
                                    const platform::http::Headers& answer_headers);

// The status line exactly as received and every header of the answer, hop-by-hop ones
// included, then the empty line.
std::string switch_head(const ResponseHead& head);

}  // namespace testtool
