#pragma once
// One request as the pass-through hands it to the outbound client.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"
#include "platform/result.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool {

struct OutboundRequest {
    std::string method;
    std::string scheme;       // of the destination; only "http" and "https" are served
    std::string host;         // destination host, with ":port" when written
    std::string target;       // path and query as they go on the request line
    std::string host_header;  // the Host value; the destination host when empty
    platform::http::Headers headers;  // prepared by the relay; Host and framing are the client's
    // 0: no body; > 0: that many bytes; -1: length not declared (sent chunked).
    long long body_length = 0;
    // Reads the body (up to size bytes; 0 at its end, -1 on error). Called on the thread
    // that waits for the answer, only while the client asks for more.
    std::function<std::ptrdiff_t(char*, std::size_t)> read_body;
    // True once the request is cancelled (the browser went away); polled while waiting.
    std::function<bool()> cancelled;
    // The client asks for gzip on its own (asks_gzip()) and decompresses a gzip answer.
    bool gzip = false;
};

// True when the client asks for gzip on its own: the request names no Accept-Encoding and no
// Range, and is not HEAD.
bool asks_gzip(std::string_view method, const platform::http::Headers& headers);

// Fails for a destination the client cannot serve, before anything is sent.
platform::Result<void> check_destination(std::string_view scheme, std::string_view host);

// True for a request with a body whose "Expect" asks for "100 Continue": its body waits for
// the test server's go-ahead, and a final answer instead means it is never sent.
bool expects_continue(const OutboundRequest& request);

// How a thread that waits on a request's behalf (for its answer, or for a socket of a switch
// request) sees the browser's departure: it checks cancelled() at least this often.
inline constexpr int cancel_check_ms = 50;

// True once the request has been cancelled.
inline bool is_cancelled(const OutboundRequest& request) {
    return request.cancelled && request.cancelled();
}

// Request body bytes read from the browser at once.
inline constexpr std::size_t body_piece = 32768;

// Reads the next piece of the request body into buffer (0 bytes: its end; a request without
// a reader has none), or fails with the text that ends the exchange: the browser's departure,
// or a body that ended early.
platform::Result<std::size_t> read_body_piece(const OutboundRequest& request, char* buffer,
                                              std::size_t size);

// How often a request goes out. One lost with a pooled connection that died before any byte
// of the answer goes out again on a fresh connection only when that is safe: GET and HEAD
// without a body; any other request is never sent twice. Every transport asks before each
// send; a refusal fails the exchange with server_closed_idle_text.
class SendRule {
public:
    bool may_send(const OutboundRequest& request) {
        ++sends_;
        return sends_ == 1 || ((request.method == "GET" || request.method == "HEAD") &&
                               request.body_length == 0);
    }

private:
    int sends_ = 0;
};

}  // namespace testtool
