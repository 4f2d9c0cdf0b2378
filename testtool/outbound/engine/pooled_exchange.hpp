#pragma once
// An exchange as HTTP/1.1 on a connection of the client's own pool (plain http direct): an
// idle connection to the destination carries it, else libcurl opens a new one (connect-only)
// and hands its socket over. The wire (plain_exchange.hpp) sends the request head and the
// body moved in from the relay's upload as the socket takes them, and reads the answer as it
// arrives; the client's thread watches the socket. A whole answer on a reusable connection
// gives the connection back to the pool; a request lost with a pooled connection that the
// test server had closed goes out again on a new one when the send rule allows.
#include <curl/curl.h>

#include <memory>
#include <vector>

#include "testtool/outbound/engine/exchange.hpp"
#include "testtool/outbound/engine/plain_exchange.hpp"
#include "testtool/outbound/outbound_request.hpp"

namespace testtool::outbound_detail {

class Engine;
struct Transfer;

class PooledExchange final : public Exchange {
public:
    PooledExchange(Engine& engine, Transfer& t);
    PooledExchange(const PooledExchange&) = delete;
    PooledExchange& operator=(const PooledExchange&) = delete;

    void start() override;
    void resume() override;
    void room() override;
    std::size_t watch(std::vector<curl_waitfd>& into, bool may_read) const override;
    void ready() override;
    void finished(CURL* easy, CURLcode code) override;
    void close() override;

    // libcurl closes the sockets of the connection it opens here but the one handed over.
    int on_close_socket(curl_socket_t s);

private:
    void connect();
    // Sends and reads as far as the connection and the sink allow.
    void drive();
    // Moves the request body that the relay has read onto the wire; false when the relay
    // failed to read it.
    bool pull_body();

    Engine& engine_;
    Transfer& t_;
    std::unique_ptr<PlainExchange> wire_;  // reset when the exchange ends
    SendRule sends_;
    // While a connection is being opened: libcurl's handle for it, and its socket that stays
    // open.
    CURL* opening_ = nullptr;
    curl_socket_t adopted_ = CURL_SOCKET_BAD;
    char error_buffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace testtool::outbound_detail
