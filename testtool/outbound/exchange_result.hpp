#pragma once
// How one exchange of the outbound client ended, as its relay learns it.
#include <string>

#include "platform/http_types.hpp"

namespace testtool {

// How an exchange ended.
struct ExchangeResult {
    std::string error;           // empty: the whole answer was delivered
    bool head_delivered = false; // the sink took the head: a failure came after the status
    bool cancelled = false;      // the request was cancelled (the browser went away)
    bool sink_failed = false;    // the browser's connection failed
    platform::http::Headers trailers;
};

}  // namespace testtool
