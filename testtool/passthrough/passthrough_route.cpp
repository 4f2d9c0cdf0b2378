#include "testtool/passthrough/passthrough_route.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log.hpp"
#include "testtool/outbound/answer_sink.hpp"
#include "testtool/passthrough/header_rules.hpp"
#include "testtool/outbound/outbound_client.hpp"
#include "testtool/passthrough/protocol_switch.hpp"
#include "testtool/outbound/http1/response_head.hpp"
#include "testtool/passthrough/tunnel.hpp"
#include "testtool/passthrough/url_forming.hpp"

namespace testtool {
namespace {

using platform::http::Headers;
using platform::http::Request;
using platform::http::ResponseWriter;

// A relay that fails before the status is written: one log line and 502 with no body.
void fail_relay(ResponseWriter& w, const std::string& error) {
    platform::log::line("http: proxy error: " + error);
    w.write_header(502);
}

OutboundRequest outbound_request(const platform::Url& upstream, Request& r, Headers headers) {
    OutboundRequest out;
    out.method = r.method;
    out.scheme = upstream.scheme;
    out.host = upstream.host;
    out.target = outbound_target(upstream, request_path_of(r.target, r.path, r.raw_path, r.raw_query));
    out.host_header = r.host;
    out.headers = std::move(headers);
    out.body_length = r.content_length;
    if (out.body_length != 0) {
        out.read_body = [&r](char* data, std::size_t size) { return r.read_body(data, size); };
    }
    out.cancelled = [&r] { return r.client_gone(); };
    out.gzip = asks_gzip(out.method, out.headers);
    return out;
}

// Copies the answer's status and headers into the response; true when its body is to be
// flushed piece by piece.
bool write_answer_head(ResponseWriter& w, const ResponseHead& head,
                       std::vector<std::string>& announced) {
    const bool chunked = is_chunked(head.headers);
    const bool own_trailers = head.status_line.substr(0, 7) == "HTTP/2 " ||
                              head.status_line.substr(0, 7) == "HTTP/3 ";
    announced = announced_trailers(head.headers, chunked || own_trailers);
    Headers& out = w.header();
    // The answer's fields go into the response's header (empty so far) as they are, then lose
    // what the rules take out.
    for (const auto& [name, value] : head.headers.fields()) out.add(name, value);
    if (chunked) out.remove("Content-Length");
    remove_hop_headers(out);
    if (!announced.empty()) {
        std::string names;
        for (const auto& name : announced) {
            if (!names.empty()) names += ", ";
            names += name;
        }
        out.add("Trailer", names);
    }
    w.write_header(head.status);
    return is_event_stream(out.get("Content-Type")) || !length_declared(head);
}

// The answer as the browser receives it: the head under the header rules, then the body,
// flushed piece by piece where the rules ask for it.
class RelaySink final : public AnswerSink {
public:
    explicit RelaySink(ResponseWriter& w) : w_(w) {}

    platform::Result<void> take_head(const ResponseHead& head) override {
        if (head.status == 101) {
            // A switch that the request did not ask for.
            if (auto checked = check_switch("", head.headers); !checked) return checked;
            return platform::fail(std::string(non_writable_switch_text));
        }
        flush_each_ = write_answer_head(w_, head, announced_);
        if (flush_each_ && !w_.flush()) failed_ = true;
        return platform::ok();
    }
    bool body(std::string_view data) override {
        if (failed_ || !w_.write(data) || (flush_each_ && !w_.flush())) failed_ = true;
        return !failed_;
    }
    void set_nonblocking(bool on) override { w_.set_nonblocking(on); }
    std::size_t pending() const override { return w_.pending(); }
    bool drain() override {
        if (!failed_ && !w_.drain()) failed_ = true;
        return !failed_;
    }
    platform::net::socket_handle socket() const override { return w_.socket(); }

    bool failed() const { return failed_; }
    const std::vector<std::string>& announced() const { return announced_; }

private:
    ResponseWriter& w_;
    std::vector<std::string> announced_;
    bool flush_each_ = false;
    bool failed_ = false;
};

// A 101 answer makes the relay a byte tunnel between the browser and the test server, once
// the grant checks out. Returns the error that fails the relay.
platform::Result<void> switch_protocols(ResponseWriter& w, Request& r, ExchangeResult::Switched& switched,
                                        const std::string& requested) {
    if (auto checked = check_switch(requested, switched.head.headers); !checked) return checked;
    return run_tunnel(w, r, switched.head, std::move(switched.connection));
}

// The end of a relay, once the exchange is over: a failure before the status gives 502 and
// one log line; after it the browser's response is cut off (only the test server's failure
// is logged); otherwise the trailers follow the body. Then the response ends.
void complete_relay(ResponseWriter& w, const RelaySink& sink, const ExchangeResult& result) {
    if (!result.head_delivered) {
        fail_relay(w, result.error);
    } else if (!result.error.empty() || sink.failed()) {
        if (!result.cancelled && !result.sink_failed && !sink.failed()) {
            platform::log::line("http: proxy read error during body copy: " + result.error);
        }
        w.abort();
        return;
    } else if (!sink.announced().empty() || !result.trailers.empty()) {
        // Trailers need the chunked form, even for a short body.
        w.flush();
        for (const auto& [name, value] : result.trailers.fields()) w.trailers().add(name, value);
    }
    w.end();
}

// A request without a body is left to the client's thread from the start: the handler
// returns at once and the server reads the browser's next request meanwhile. False when
// the writer cannot do that.
bool relay_deferred(OutboundClient& client, ResponseWriter& w, OutboundRequest& request,
                    const ExchangePlan& plan) {
    std::shared_ptr<platform::http::Deferred> deferred = w.defer();
    if (!deferred) return false;
    // Until its next request the browser's connection is watched by one of the client's
    // threads, the one of this destination where it has one, which relays that request too
    // when it can.
    deferred->park = [&client, hint = OutboundClient::park_hint(request, plan)](platform::http::IdleConnection& c) {
        return client.park(c, hint);
    };
    auto sink = std::make_shared<RelaySink>(w);
    deferred->on_gone = client.start(
        std::move(request), plan, *sink,
        [sink, &w](const ExchangeResult& result) { complete_relay(w, *sink, result); },
        [deferred] { deferred->done(); });
    return true;
}

void relay(const platform::Url& upstream, OutboundClient& client, ResponseWriter& w, Request& r) {
    auto prepared = outbound_headers(r.headers, r.remote_addr);
    if (!prepared) {
        fail_relay(w, prepared.error());
        return;
    }
    OutboundRequest request = outbound_request(upstream, r, std::move(*prepared));
    RelaySink sink(w);
    ExchangeResult result;
    // A switch request goes on a connection of its own, over HTTP/1.1, and so does a request
    // that the shared client cannot carry as it must.
    const std::string requested = requested_protocol(request.headers);
    const ExchangePlan plan = client.plan(request, !requested.empty());
    if (plan.way != WayOut::own_connection && request.body_length == 0 &&
        relay_deferred(client, w, request, plan)) {
        return;
    }
    result = client.exchange(std::move(request), plan, sink);
    if (result.switched) {
        // After a 101 answer on a connection of its own.
        if (auto switched = switch_protocols(w, r, *result.switched, requested); !switched) {
            fail_relay(w, switched.error());
        }
        return;
    }
    complete_relay(w, sink, result);
}

// The relay of a request without a body, on the client's thread: false, with nothing
// written, when it needs a thread (a switch, an own connection, a failure to answer). A
// switch request is declined before its route is planned: the thread plans it once.
bool relay_quick(const platform::Url& upstream, OutboundClient& client, ResponseWriter& w, Request& r) {
    if (r.content_length != 0) return false;
    auto prepared = outbound_headers(r.headers, r.remote_addr);
    if (!prepared) return false;
    if (!requested_protocol(*prepared).empty()) return false;
    OutboundRequest request = outbound_request(upstream, r, std::move(*prepared));
    const ExchangePlan plan = client.plan(request, false);
    if (plan.way == WayOut::own_connection) return false;
    return relay_deferred(client, w, request, plan);
}

}  // namespace

platform::http::QuickHandler pass_through_quick(platform::Url upstream, OutboundClient& client) {
    return [upstream = std::move(upstream), &client](ResponseWriter& w, Request& r) {
        return relay_quick(upstream, client, w, r);
    };
}

platform::http::Handler pass_through(platform::Url upstream, OutboundClient& client) {
    return [upstream = std::move(upstream), &client](ResponseWriter& w, Request& r) {
        relay(upstream, client, w, r);
    };
}

}  // namespace testtool
