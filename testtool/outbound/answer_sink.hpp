#pragma once
// Where an exchange delivers the test server's answer as it arrives: the head, then the body
// piece by piece. The shared client delivers on its own thread and never waits for the
// browser: what the browser's connection does not take at once waits in the sink, and no
// more is delivered until drain() has moved it. A relay reading an answer itself (a switch
// request) delivers on its own thread and may wait.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/socket_handle.hpp"
#include "testtool/outbound/http1/response_head.hpp"

namespace testtool {

class AnswerSink {
public:
    virtual ~AnswerSink() = default;

    // The final head, with decompression already applied to its headers. A failure refuses
    // it: the exchange ends with that error before anything was relayed.
    virtual platform::Result<void> take_head(const ResponseHead& head) = 0;
    // Body bytes, at most 32768 at a time; false once the browser's side has failed.
    virtual bool body(std::string_view data) = 0;

    // Deliveries from a thread that must not wait: on while the shared client delivers.
    virtual void set_nonblocking(bool on) = 0;
    // Bytes waiting for room on the browser's side.
    virtual std::size_t pending() const = 0;
    // Moves waiting bytes without blocking; false once the browser's side has failed.
    virtual bool drain() = 0;
    // The socket whose room drain() waits for.
    virtual platform::net::socket_handle socket() const = 0;

    // A sink in front of another (one that decodes) may hold bytes not yet handed on: the
    // answer ends only once held() is 0. They count in pending() too.
    virtual std::size_t held() const { return 0; }
    // Why body() or drain() failed when it was not the browser's side; empty otherwise.
    virtual std::string_view failure() const { return {}; }
    // The body has ended, everything delivered: fails when what came cannot be a whole body.
    virtual platform::Result<void> end_body() { return platform::ok(); }
};

}  // namespace testtool
