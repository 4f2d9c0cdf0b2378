#pragma once
// An exchange as a libcurl transfer in the shared multi handle (https, HTTP/2, every route
// through a proxy): libcurl writes the head it is given and pulls the request body from the
// relay's upload in its read callback; the answer arrives in its header and write callbacks
// and goes on to the sink, the transfer paused while the browser has no room. libcurl keeps
// the connection in its pool when it may.
#include <curl/curl.h>

#include <string>
#include <vector>

#include "platform/result.hpp"
#include "testtool/outbound/curl/handshake_watch.hpp"
#include "testtool/outbound/engine/exchange.hpp"
#include "testtool/outbound/http1/response_head.hpp"
#include "testtool/outbound/outbound_request.hpp"
#include "testtool/outbound/route_plan.hpp"

namespace testtool::outbound_detail {

class Engine;
struct Transfer;

class CurlExchange final : public Exchange {
public:
    CurlExchange(Engine& engine, Transfer& t) : engine_(engine), t_(t) {}
    ~CurlExchange() override { curl_slist_free_all(header_list_); }
    CurlExchange(const CurlExchange&) = delete;
    CurlExchange& operator=(const CurlExchange&) = delete;

    // Makes the transfer's handle with all its options, on the relay's thread.
    platform::Result<void> prepare(const RoutePlan& route);

    void start() override;
    void resume() override;
    void room() override;
    std::size_t watch(std::vector<curl_waitfd>&, bool) const override { return 0; }
    void ready() override {}
    void finished(CURL* easy, CURLcode code) override;
    void close() override;
    void discard() override;

    // libcurl's callbacks.
    size_t on_header(std::string_view line);
    size_t on_body(std::string_view data);
    size_t on_upload(char* data, size_t size);
    int on_connection_ready();

private:
    Engine& engine_;
    Transfer& t_;
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;  // in use by libcurl until the transfer ends
    char error_buffer_[CURL_ERROR_SIZE] = {};
    HandshakeWatch handshake_;
    HeadParser parser_;
    SendRule sends_;
    bool recv_paused_ = false;  // the sink has bytes waiting: libcurl holds the next piece
};

// The text of a failed libcurl transfer or connect: what the exchange found itself
// (own_error), the TLS handshake's time limit, or libcurl's own words.
std::string failure_text(const std::string& own_error, bool handshake_timed_out,
                         const char* error_buffer, CURLcode code);

}  // namespace testtool::outbound_detail
