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

#include "platform/result.hpp"
#include "testtool/outbound/http1/answer_reader.hpp"
#include "testtool/outbound/answer_sink.hpp"
#include "testtool/outbound/curl/curl_stream.hpp"
#include "testtool/outbound/outbound_client.hpp"
#include "testtool/outbound/outbound_request.hpp"
#include "testtool/outbound/outbound_settings.hpp"
#include "testtool/outbound/route_plan.hpp"

namespace testtool {

class OwnConnectionExchange {
public:
    // Nothing happens before await_head(). route: the request's planned route (route_plan.hpp),
    // reached here through a tunnel (tunnelled()); its failure fails the exchange. The settings
    // must outlive the exchange.
    OwnConnectionExchange(OutboundRequest request, platform::Result<RoutePlan> route,
                          const OutboundSettings& settings);
    ~OwnConnectionExchange();
    OwnConnectionExchange(const OwnConnectionExchange&) = delete;
    OwnConnectionExchange& operator=(const OwnConnectionExchange&) = delete;

    // Sends the request and waits for the answer's head (never null); fails with why,
    // cancellation included.
    platform::Result<const ResponseHead*> await_head();
    // An answer other than 101: delivers its head and body to the sink, on this thread,
    // and ends the exchange.
    ExchangeResult deliver(AnswerSink& sink);
    // After a 101 answer: the test server's connection, to be read and written, yielding
    // first what arrived after the head (never null). Fails when the connection cannot be
    // written to.
    platform::Result<std::unique_ptr<platform::http::Connection>> take_connection();

private:
    // The steps of await_head(); a failure is also noted (error_, the first one kept) and
    // ends the connection.
    platform::Result<void> connect();
    platform::Result<void> send_request();
    // Waits for "100 Continue" as long as the client's setting says; a final answer instead
    // sets head_.
    platform::Result<void> await_continue();
    platform::Result<void> send_body();
    platform::Result<void> read_head();

    // The reader's next step over what has arrived, reading more from the connection as
    // it needs (a failure of the connection is an error step too).
    AnswerReader::Step step();
    // Gives the reader what has arrived; more when it needs further bytes.
    AnswerReader::Step offer();
    // Reads more from the connection. With timeout_ms (a negative one: no limit), false when
    // nothing came in time.
    platform::Result<bool> fill_for(int timeout_ms);

    // Notes the failure and ends the connection; returns the first failure noted.
    platform::Error fail(std::string text);
    platform::Error fail_stream(bool reading);
    void abandon();

    OutboundRequest request_;
    platform::Result<RoutePlan> route_;
    const OutboundSettings& settings_;
    std::unique_ptr<CurlStream> stream_;
    std::string in_;  // read from the connection, not yet given to the reader: in_[in_pos_..]
    std::size_t in_pos_ = 0;
    bool at_end_ = false;  // the connection has ended
    AnswerReader reader_;
    std::optional<ResponseHead> head_;
    bool done_ = false;
    std::string error_;
    bool failed_ = false;
    bool cancelled_ = false;
};

}  // namespace testtool
