#pragma once
// One exchange as the client's thread drives it, whichever way it leaves the agent: a libcurl
// transfer (curl_exchange.hpp), an HTTP/1.1 exchange on a connection of the client's own
// pool (pooled_exchange.hpp) or one on a connection of its own (own_connection_exchange.hpp).
// The loop (client_engine.cpp) only polls and dispatches: it
// starts the exchange, tells it when the relay has read more of the request body and when
// the browser has room again, watches the socket it names and passes on libcurl's ends of
// its handles, and wakes it when the time it names is due. The exchange sends the request head and the body that the relay read
// (Transfer's upload), delivers the answer through the engine to the relay's sink, decides
// whether its connection goes back to a pool, and ends by Engine::complete() or end_early().
// Nothing here waits.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace testtool::outbound_detail {

class Exchange {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Exchange() = default;

    // The request goes out, its head first, as the connection takes it.
    virtual void start() = 0;
    // The relay has read more of the request body, reached its end or failed to read it:
    // the upload goes on.
    virtual void resume() = 0;
    // The sink held bytes back and has passed them all on: delivery goes on.
    virtual void room() = 0;
    // Adds the sockets the exchange waits on itself to the poll, for reading only when
    // may_read; returns how many it added (none: libcurl watches its sockets).
    virtual std::size_t watch(std::vector<curl_waitfd>& into, bool may_read) const = 0;
    // When ready() is due even if no socket is, if ever.
    virtual std::optional<Clock::time_point> due() const { return std::nullopt; }
    // A socket that watch() added is ready, or the time due() named has come.
    virtual void ready() = 0;
    // libcurl is done with one of the exchange's handles (Engine::add_handle).
    virtual void finished(CURL* easy, CURLcode code) = 0;
    // Ends the exchange where it stands, on the client's thread: its handles go back, an
    // unfinished exchange's connection is closed, never pooled.
    virtual void close() = 0;
    // Gives back what preparing took when the exchange never started.
    virtual void discard() {}
};

}  // namespace testtool::outbound_detail
