#pragma once
// The one process-wide HTTP(S) client of the pass-through: a libcurl multi handle driven by
// a thread of its own, with one pool of connections for all relays. A relay hands it a
// request and reads the answer through its Exchange: the head, the body in pieces as it
// arrives, then the trailers. Between the client's thread and the relay sits a small
// bounded queue; when it is full the transfer is paused, never buffered further.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http_types.hpp"
#include "testtool/gunzip_body.hpp"
#include "testtool/outbound_request.hpp"
#include "testtool/response_head.hpp"

namespace testtool {

namespace outbound_detail {
struct Transfer;
class Engine;
}  // namespace outbound_detail

// One request and its answer, used by one relay thread.
class Exchange {
public:
    ~Exchange();  // abandons an unfinished transfer; its connection is then closed
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Waits for the answer's head, feeding the request body as the client asks for it.
    // nullptr on failure (error() tells why; cancellation included).
    const ResponseHead* await_head();
    // The next body bytes: > 0 bytes read, 0 at the body's end, -1 on failure. A gzip answer
    // to a request the client asked gzip for itself arrives decompressed.
    std::ptrdiff_t read(char* data, std::size_t size);
    // The trailer fields, once read() has returned 0.
    platform::http::Headers trailers() const;

    const std::string& error() const { return error_; }
    // The failure was the request's cancellation (the browser went away).
    bool was_cancelled() const { return cancelled_; }

    // Gives the transfer up at once (also done by the destructor).
    void abandon();

private:
    friend class OutboundClient;
    Exchange(std::shared_ptr<outbound_detail::Engine> engine,
             std::shared_ptr<outbound_detail::Transfer> transfer, std::string error);
    bool feed_body();
    std::ptrdiff_t read_raw(char* data, std::size_t size);
    bool check_cancelled();
    void fail(std::string text, bool cancelled);

    std::shared_ptr<outbound_detail::Engine> engine_;
    std::shared_ptr<outbound_detail::Transfer> transfer_;
    std::optional<ResponseHead> head_;
    std::unique_ptr<char[]> upload_piece_;
    std::unique_ptr<GunzipBody> gunzip_;  // set when the answer is to be decompressed
    std::string error_;
    bool cancelled_ = false;
    bool finished_ = false;
};

class OutboundClient {
public:
    // The client that all relays share; its thread starts with the first request.
    static OutboundClient& shared();

    OutboundClient();
    ~OutboundClient();  // ends the thread; exchanges still open fail
    OutboundClient(const OutboundClient&) = delete;
    OutboundClient& operator=(const OutboundClient&) = delete;

    // Starts sending the request. Errors (destination, connection, answer) show in the
    // exchange's await_head().
    std::unique_ptr<Exchange> send(OutboundRequest request);

    // False for a request the client cannot carry as it must, which then goes on a connection
    // of its own: a head larger than the client builds on its route, or a body that waits for
    // "100 Continue" (libcurl would send the request again after a 417 and drop that answer's
    // body).
    static bool carries(const OutboundRequest& request);

private:
    std::shared_ptr<outbound_detail::Engine> engine();

    std::shared_ptr<outbound_detail::Engine> engine_;
    std::once_flag started_;
};

}  // namespace testtool
