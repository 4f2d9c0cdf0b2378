#pragma once
// How one exchange of the outbound client ended, as its relay learns it.
#include <memory>
#include <string>

#include "platform/http_types.hpp"
#include "testtool/outbound/http1/response_head.hpp"

namespace testtool {

// How an exchange ended.
struct ExchangeResult {
    std::string error;           // empty: the whole answer was delivered
    bool head_delivered = false; // the sink took the head: a failure came after the status
    bool cancelled = false;      // the request was cancelled (the browser went away)
    bool sink_failed = false;    // the browser's connection failed
    platform::http::Headers trailers;
    // A 101 answer on a connection of its own: its head, never given to the sink, and the
    // test server's connection, yielding first what arrived after the head.
    struct Switched {
        ResponseHead head;
        std::unique_ptr<platform::http::Connection> connection;
    };
    std::shared_ptr<Switched> switched;
};

}  // namespace testtool
