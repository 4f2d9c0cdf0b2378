#pragma once
// One request on a connection of its own: libcurl opens it (proxy, TCP, TLS, HTTP/1.1 only,
// so that no HTTP/2 is offered) and the agent writes the request and reads the answer itself.
// It carries the requests the shared client cannot: one that asks for a protocol switch (the
// shared client cannot hand a connection back after a 101 answer, and over HTTP/2 no switch
// can happen at all), and one whose head is larger than the shared client builds. An answer
// other than 101 is delivered to the relay's sink like any other; after a 101 the connection
// becomes one end of the tunnel. Through an http proxy the connection is a CONNECT tunnel. A request with
// "Expect: 100-continue" comes here too: libcurl sends such a request again after a 417 and
// drops that answer's body, where here the body waits for the test server's go-ahead and a
// final answer instead is relayed whole, the body never sent.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testtool/answer_sink.hpp"
#include "testtool/curl_stream.hpp"
#include "testtool/outbound_client.hpp"
#include "testtool/outbound_request.hpp"
#include "testtool/response_head.hpp"

namespace testtool {

class OwnConnectionExchange {
public:
    // Nothing happens before await_head().
    explicit OwnConnectionExchange(OutboundRequest request);
    ~OwnConnectionExchange();
    OwnConnectionExchange(const OwnConnectionExchange&) = delete;
    OwnConnectionExchange& operator=(const OwnConnectionExchange&) = delete;

    // Sends the request and waits for the answer's head; nullptr on failure (error() tells
    // why, cancellation included).
    const ResponseHead* await_head();
    // An answer other than 101: delivers its head and body to the sink, on this thread,
    // and ends the exchange.
    ExchangeResult deliver(AnswerSink& sink);
    const std::string& error() const { return error_; }
    // After a 101 answer: the test server's connection, to be read and written, yielding
    // first what arrived after the head. nullptr when the connection cannot be written to.
    std::unique_ptr<platform::http::Connection> take_connection();

private:
    bool connect();
    bool send_request();
    // Waits for "100 Continue" as long as the client's setting says; a final answer instead
    // sets head_. False on failure.
    bool await_continue();
    bool send_body();
    // One line of the answer's head into the parser; head_ is set once the final head is
    // complete. False on failure.
    bool read_head_line();
    bool read_head();
    void start_body();
    std::ptrdiff_t read_raw(char* data, std::size_t size);
    // Chunked framing: moves to the next chunk's data; false on failure, done_ at the end.
    bool next_chunk();

    // The buffered reading side of the connection.
    bool fill();
    // As fill(), but nullopt when nothing came within timeout_ms (a negative one: no limit).
    std::optional<bool> fill_for(int timeout_ms);
    // Fails on the end of the connection before the answer was complete.
    void fail_early_end();
    std::optional<std::string> read_line(std::size_t limit);
    std::ptrdiff_t read_some(char* data, std::size_t size);

    std::ptrdiff_t fail(std::string text);
    void fail_stream(bool reading);
    void abandon();

    OutboundRequest request_;
    std::unique_ptr<CurlStream> stream_;
    std::string in_;  // read from the connection, not yet used: in_[in_pos_..]
    std::size_t in_pos_ = 0;
    HeadParser parser_;
    std::size_t head_budget_;  // bytes the answer's head may still take
    std::optional<ResponseHead> head_;
    BodyFraming framing_ = BodyFraming::none;
    std::uint64_t remaining_ = 0;  // of the declared length or of the current chunk
    bool chunk_open_ = false;      // inside a chunk's data (its CRLF still to come)
    bool done_ = false;
    bool gunzip_ = false;  // the answer is to be decompressed
    std::string error_;
    bool failed_ = false;
    bool cancelled_ = false;
};

}  // namespace testtool
