#pragma once
// One exchange as the client's thread drives it, whichever way it leaves the agent: a libcurl
// transfer (curl_exchange.hpp) or an HTTP/1.1 exchange on a connection of the client's own
// pool (pooled_exchange.hpp). The loop (client_engine.cpp) only polls and dispatches: it
// starts the exchange, tells it when the relay has read more of the request body and when
// the browser has room again, watches the socket it names and passes on libcurl's ends of
// its handles. The exchange sends the request head and the body that the relay read
// (Transfer's upload), delivers the answer through the engine to the relay's sink, decides
// whether its connection goes back to a pool, and ends by Engine::complete() or end_early().
// Nothing here waits.
#include <curl/curl.h>

#include <vector>

namespace testtool::outbound_detail {

class Exchange {
public:
    virtual ~Exchange() = default;

    // The request goes out, its head first, as the connection takes it.
    virtual void start() = 0;
    // The relay has read more of the request body, reached its end or failed to read it:
    // the upload goes on.
    virtual void resume() = 0;
    // The sink held bytes back and has passed them all on: delivery goes on.
    virtual void room() = 0;
    // Adds the socket the exchange waits on itself to the poll, for reading only when
    // may_read; false when it adds none (libcurl watches its sockets).
    virtual bool watch(std::vector<curl_waitfd>& into, bool may_read) const = 0;
    // The socket that watch() added is ready.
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
