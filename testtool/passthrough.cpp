#include "testtool/passthrough.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log.hpp"
#include "testtool/answer.hpp"
#include "testtool/header_rules.hpp"
#include "testtool/outbound_client.hpp"
#include "testtool/own_connection_exchange.hpp"
#include "testtool/protocol_switch.hpp"
#include "testtool/response_head.hpp"
#include "testtool/tunnel.hpp"
#include "testtool/url_forming.hpp"

namespace testtool {
namespace {

using platform::http::Headers;
using platform::http::Request;
using platform::http::ResponseWriter;

// The copy buffer of a relayed body, allocated anew for each: the most a relay holds of the
// body at a time.
constexpr std::size_t relay_piece = 32768;

// A relay that fails before the status is written: one log line and 502 with no body.
void fail_relay(ResponseWriter& w, const std::string& error) {
    platform::log::line("http: proxy error: " + error);
    w.write_header(502);
}

// An answer from the shared client, whose connection is never handed over.
class PooledAnswer final : public Answer {
public:
    explicit PooledAnswer(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
    const ResponseHead* await_head() override { return exchange_->await_head(); }
    std::ptrdiff_t read(char* data, std::size_t size) override { return exchange_->read(data, size); }
    Headers trailers() const override { return exchange_->trailers(); }
    const std::string& error() const override { return exchange_->error(); }
    bool was_cancelled() const override { return exchange_->was_cancelled(); }
    void abandon() override { exchange_->abandon(); }
    std::unique_ptr<platform::http::Connection> take_connection() override { return nullptr; }

private:
    std::unique_ptr<Exchange> exchange_;
};

// A 101 answer makes the relay a byte tunnel between the browser and the test server, once
// the grant checks out. requested: the protocol the request asked for ("" for none).
// Returns the error that fails the relay.
std::optional<std::string> switch_protocols(ResponseWriter& w, Request& r, Answer& answer,
                                            const ResponseHead& head, const std::string& requested) {
    if (auto refused = switch_error(requested, head.headers)) return refused;
    std::unique_ptr<platform::http::Connection> upstream = answer.take_connection();
    if (!upstream) return std::string(non_writable_switch_text);
    return run_tunnel(w, r, head, std::move(upstream));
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
    Headers answer = head.headers;
    if (chunked) answer.remove("Content-Length");
    remove_hop_headers(answer);
    Headers& out = w.header();
    for (const auto& [name, value] : answer.fields()) out.add(name, value);
    if (!announced.empty()) {
        std::string names;
        for (const auto& name : announced) {
            if (!names.empty()) names += ", ";
            names += name;
        }
        out.add("Trailer", names);
    }
    w.write_header(head.status);
    return is_event_stream(answer.get("Content-Type")) || !length_declared(head);
}

void relay(const platform::Url& upstream, OutboundClient& client, ResponseWriter& w, Request& r) {
    auto prepared = outbound_headers(r.headers, r.remote_addr);
    if (auto* error = std::get_if<std::string>(&prepared)) {
        fail_relay(w, *error);
        return;
    }
    OutboundRequest request = outbound_request(upstream, r, std::move(std::get<Headers>(prepared)));
    // A switch request goes on a connection of its own, over HTTP/1.1, and so does a request
    // that the shared client cannot carry as it must.
    const std::string requested = requested_protocol(request.headers);
    std::unique_ptr<Answer> exchange;
    if (requested.empty() && OutboundClient::carries(request)) {
        exchange = std::make_unique<PooledAnswer>(client.send(std::move(request)));
    } else {
        exchange = std::make_unique<OwnConnectionExchange>(std::move(request));
    }
    const ResponseHead* head = exchange->await_head();
    if (head == nullptr) {
        fail_relay(w, exchange->error());
        return;
    }
    if (head->status == 101) {
        if (auto error = switch_protocols(w, r, *exchange, *head, requested)) fail_relay(w, *error);
        return;
    }

    std::vector<std::string> announced;
    const bool flush_each = write_answer_head(w, *head, announced);
    if (flush_each && !w.flush()) {
        w.abort();
        return;
    }
    auto piece = std::make_unique<char[]>(relay_piece);
    for (;;) {
        const std::ptrdiff_t n = exchange->read(piece.get(), relay_piece);
        if (n == 0) break;
        if (n < 0) {
            if (!exchange->was_cancelled()) {
                platform::log::line("http: proxy read error during body copy: " + exchange->error());
            }
            w.abort();
            return;
        }
        if (!w.write(std::string_view(piece.get(), static_cast<std::size_t>(n))) ||
            (flush_each && !w.flush())) {
            exchange->abandon();
            w.abort();
            return;
        }
    }
    const Headers trailers = exchange->trailers();
    if (!announced.empty() || !trailers.empty()) {
        // Trailers need the chunked form, even for a short body.
        w.flush();
        for (const auto& [name, value] : trailers.fields()) w.trailers().add(name, value);
    }
}

}  // namespace

platform::http::Handler pass_through(platform::Url upstream, OutboundClient* client) {
    return [upstream = std::move(upstream), client](ResponseWriter& w, Request& r) {
        relay(upstream, client != nullptr ? *client : OutboundClient::shared(), w, r);
    };
}

}  // namespace testtool
