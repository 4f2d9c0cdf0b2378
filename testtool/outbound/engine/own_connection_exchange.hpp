#pragma once
// An exchange on a connection of its own: libcurl opens it (proxy, TCP, TLS, HTTP/1.1 only,
// so that no HTTP/2 is offered) in a multi handle of the exchange's own, which the client's
// thread drives like its own sockets, and then the agent writes the request and reads the
// answer itself through that handle (CurlStream), never waiting. It carries the requests the
// shared client cannot: one that asks for a protocol switch (the shared client cannot hand a
// connection back after a 101 answer, and over HTTP/2 no switch can happen at all), and one
// whose head is larger than the shared client builds. An answer other than 101 is delivered
// to the relay's sink like any other; a 101 answer ends the exchange with the connection
// handed to the relay (ExchangeResult::switched), which makes it one end of the tunnel.
// Through an http proxy the connection is a CONNECT tunnel. A request with
// "Expect: 100-continue" comes here too: libcurl sends such a request again after a 417 and
// drops that answer's body, where here the body waits for the test server's go-ahead (as
// long as the settings say) and a final answer instead is relayed whole, the body never sent.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testtool/outbound/curl/curl_stream.hpp"
#include "testtool/outbound/curl/handshake_watch.hpp"
#include "testtool/outbound/engine/exchange.hpp"
#include "testtool/outbound/http1/answer_reader.hpp"
#include "testtool/outbound/route_plan.hpp"

namespace testtool::outbound_detail {

class Engine;
struct Transfer;

class OwnConnectionExchange final : public Exchange {
public:
    // route: the request's planned route, reached here through a tunnel (tunnelled()).
    OwnConnectionExchange(Engine& engine, Transfer& t, const RoutePlan& route);
    ~OwnConnectionExchange() override;
    OwnConnectionExchange(const OwnConnectionExchange&) = delete;
    OwnConnectionExchange& operator=(const OwnConnectionExchange&) = delete;

    void start() override;
    void resume() override;
    void room() override;
    std::size_t watch(std::vector<curl_waitfd>& into, bool may_read) const override;
    std::optional<Clock::time_point> due() const override;
    void ready() override;
    void finished(CURL*, CURLcode) override {}
    void close() override;

    // libcurl's socket callback while the connection is being opened.
    void on_socket(curl_socket_t s, int what);

private:
    enum class Phase { connecting, head, awaiting_continue, body, answer, over };

    // Lets libcurl go on opening the connection; takes it over once it stands.
    void connect_step();
    // Sends and reads as far as the connection, the upload and the sink allow.
    void drive();
    // Sends what waits; false when the connection failed.
    bool flush();
    // Moves the request body that the relay has read onto the wire; false when the relay
    // failed to read it.
    bool pull_body();
    // Reads what has arrived: false when nothing has (yet), or on failure (failed_ set).
    bool receive();
    // The reader's next step over what has arrived (more: wait for the connection).
    AnswerReader::Step step();
    // The answer's final head: to the sink, or with a 101 the connection to the relay.
    void take_head();
    void fail(std::string text);

    Engine& engine_;
    Transfer& t_;
    RoutePlan route_;
    Phase phase_ = Phase::connecting;
    // While the connection is being opened: libcurl's handles and the sockets it watches.
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    std::vector<std::pair<curl_socket_t, short>> sockets_;
    Clock::time_point tick_at_;  // when libcurl runs again at the latest
    HandshakeWatch handshake_;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CurlStream> stream_;  // the connection once it stands
    bool has_body_ = false;
    bool chunked_ = false;
    std::optional<Clock::time_point> continue_by_;  // while the body waits for "100 Continue"
    std::string out_;  // request bytes not yet sent: out_[out_pos_..]
    std::size_t out_pos_ = 0;
    std::string in_;  // read from the connection, not yet given to the reader: in_[in_pos_..]
    std::size_t in_pos_ = 0;
    bool at_end_ = false;  // the connection has ended
    bool failed_ = false;
    AnswerReader reader_;
};

}  // namespace testtool::outbound_detail
