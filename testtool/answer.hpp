#pragma once
// The test server's answer as a relay reads it: the head, the body in pieces as it arrives,
// then the trailers. It comes either from the shared outbound client or, for a request that
// asks for a protocol switch, from a connection of the relay's own.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/http_types.hpp"
#include "testtool/response_head.hpp"

namespace testtool {

class Answer {
public:
    virtual ~Answer() = default;

    // Sends the request and waits for the answer's head; nullptr on failure (error() tells
    // why, cancellation included).
    virtual const ResponseHead* await_head() = 0;
    // The next body bytes: > 0 bytes read, 0 at the body's end, -1 on failure.
    virtual std::ptrdiff_t read(char* data, std::size_t size) = 0;
    // The trailer fields, once read() has returned 0.
    virtual platform::http::Headers trailers() const = 0;
    virtual const std::string& error() const = 0;
    // The failure was the request's cancellation (the browser went away).
    virtual bool was_cancelled() const = 0;
    // Gives the exchange up at once; its connection is closed.
    virtual void abandon() = 0;

    // After a 101 answer: the test server's connection, to be read and written, yielding
    // first what arrived after the head. nullptr when the connection cannot be written to.
    virtual std::unique_ptr<platform::http::Connection> take_connection() = 0;
};

}  // namespace testtool
