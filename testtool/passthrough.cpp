#include "testtool/passthrough.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log.hpp"
#include "testtool/header_rules.hpp"
#include "testtool/outbound_client.hpp"
#include "testtool/response_head.hpp"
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

// A 101 answer makes the relay a byte tunnel between the browser and the test server.
// The answer's connection cannot be written to yet, so the switch fails for now.
std::string switch_protocols(ResponseWriter&, Request&, Exchange&, const ResponseHead&) {
    return "internal error: 101 switching protocols response with non-writable body";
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
    std::unique_ptr<Exchange> exchange =
        client.send(outbound_request(upstream, r, std::move(std::get<Headers>(prepared))));
    const ResponseHead* head = exchange->await_head();
    if (head == nullptr) {
        fail_relay(w, exchange->error());
        return;
    }
    if (head->status == 101) {
        fail_relay(w, switch_protocols(w, r, *exchange, *head));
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
