#pragma once
// One exchange on a plain HTTP/1.1 connection of the shared client's own pool, driven by the
// client's thread without ever waiting: the request's head and body go out as the connection
// takes them, and the answer is read as it arrives, event by event. The caller watches the
// socket in its poll and calls pump() when it is ready.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/socket_handle.hpp"
#include "testtool/outbound/http1/answer_reader.hpp"

namespace testtool {

class PlainExchange {
public:
    enum class Body { none, length, chunked };

    // head: the request's head as it goes on the wire; body: how a body follows it.
    PlainExchange(std::string head, bool head_request, Body body);
    ~PlainExchange();  // closes a connection not handed back
    PlainExchange(const PlainExchange&) = delete;
    PlainExchange& operator=(const PlainExchange&) = delete;

    // Runs the exchange on a connection, from the start of the request; reused: it carried an
    // earlier exchange. Only a request without a body may start again on another connection.
    void attach(platform::net::socket_handle s, bool reused);
    platform::net::socket_handle socket() const { return socket_; }

    // The request's body as it comes: framed here; after end_body() nothing more.
    void add_body(std::string_view data);
    void end_body();
    // The body is open and little of it waits to be sent.
    bool body_wanted() const;
    // Bytes of the request wait for room on the connection.
    bool wants_write() const { return out_pos_ < out_.size(); }

    enum class Event {
        none,    // nothing more now: wait for the socket
        head,    // the answer's final head: head()
        body,    // a piece of the answer's body: piece(), valid until the next pump()
        end,     // the answer is complete: trailers(); take_back() the connection
        failed,  // error()
        lost,    // a reused connection ended before any byte of the answer
    };
    // Sends what waits and, when may_read, reads what arrived, up to the next event.
    Event pump(bool may_read);

    const ResponseHead& head() const { return reader_.head(); }
    std::string_view piece() const { return reader_.piece(); }
    const platform::http::Headers& trailers() const { return reader_.trailers(); }
    const std::string& error() const { return error_; }

    // After the end: the connection when it may carry another exchange (the caller owns it
    // then), else no_socket (it is closed).
    platform::net::socket_handle take_back();

private:
    Event fail(std::string text);
    Event lose_or_fail(std::string text);
    void close();

    const std::string head_;
    const bool head_request_;
    const Body body_;
    platform::net::socket_handle socket_ = platform::net::no_socket;
    bool reused_ = false;
    std::string out_;  // request bytes not yet sent: out_[out_pos_..]
    std::size_t out_pos_ = 0;
    bool body_ended_ = false;
    std::unique_ptr<char[]> in_;  // what the last receive brought, allocated at the first
    std::string_view unread_;  // the part of in_ the reader has not taken
    bool at_end_ = false;
    AnswerReader reader_;
    bool ended_ = false;
    std::string error_;
};

}  // namespace testtool
