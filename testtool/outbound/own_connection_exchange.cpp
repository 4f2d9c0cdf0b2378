#include "testtool/outbound/own_connection_exchange.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "testtool/outbound/curl/curl_global.hpp"
#include "testtool/outbound/curl/curl_setup.hpp"
#include "testtool/outbound/gzip/gunzip_sink.hpp"
#include "testtool/outbound/curl/handshake_watch.hpp"
#include "testtool/outbound/http1/http1_wire.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool {
namespace {

constexpr std::size_t fill_piece = AnswerReader::max_piece;  // answer bytes read at once

}  // namespace

OwnConnectionExchange::OwnConnectionExchange(OutboundRequest request, platform::Result<RoutePlan> route,
                                             const OutboundSettings& settings)
    : request_(std::move(request)),
      route_(std::move(route)),
      settings_(settings),
      reader_(request_.method == "HEAD") {}

OwnConnectionExchange::~OwnConnectionExchange() = default;

platform::Error OwnConnectionExchange::fail(std::string text) {
    if (!failed_) {
        error_ = std::move(text);
        failed_ = true;
    }
    stream_.reset();
    return platform::fail(error_);
}

platform::Error OwnConnectionExchange::fail_stream(bool reading) {
    if (stream_ && stream_->was_cancelled()) {
        cancelled_ = true;
        return fail(std::string(cancelled_text));
    }
    return fail(stream_ ? (reading ? stream_->read_error() : stream_->write_error())
                        : std::string(connection_closed_text));
}

void OwnConnectionExchange::abandon() {
    done_ = true;
    stream_.reset();
}

platform::Result<void> OwnConnectionExchange::connect() {
    if (!route_) return fail(route_.error());
    start_curl();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return fail(std::string(out_of_memory_text));
    curl_setup::configure_connection(easy, settings_, false);
    curl_setup::apply_route(easy, tunnelled(*route_));
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string url = request_.scheme + "://" + request_.host + "/";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    HandshakeWatch watch;
    watch.attach(easy, request_.scheme == "https", settings_.tls_handshake,
                 [this] { return is_cancelled(request_); });
    const CURLcode rc = curl_easy_perform(easy);
    HandshakeWatch::detach(easy);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (rc == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd);
    if (rc != CURLE_OK || fd == CURL_SOCKET_BAD) {
        std::string why;
        if (rc == CURLE_ABORTED_BY_CALLBACK && watch.timed_out()) {
            why = handshake_timeout_text;
        } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
            cancelled_ = true;
            why = cancelled_text;
        } else {
            why = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
        }
        curl_easy_cleanup(easy);
        return fail(std::move(why));
    }
    stream_ = std::make_unique<CurlStream>(easy, static_cast<platform::net::socket_handle>(fd));
    stream_->watch_cancel(request_.cancelled);
    return platform::ok();
}

platform::Result<void> OwnConnectionExchange::send_request() {
    if (!stream_->write(request_head(request_))) return fail_stream(false);
    if (request_.method == "HEAD" || request_.body_length == 0 || !request_.read_body) return platform::ok();
    if (expects_continue(request_)) {
        if (auto waited = await_continue(); !waited) return waited;
        if (head_) return platform::ok();  // a final answer instead of "100 Continue": no body
    }
    return send_body();
}

platform::Result<void> OwnConnectionExchange::await_continue() {
    using std::chrono::steady_clock;
    const auto deadline =
        steady_clock::now() + std::chrono::milliseconds(settings_.expect_continue_ms);
    for (;;) {
        const int interim = reader_.interim_answers();
        switch (offer()) {
            case AnswerReader::Step::head:
                head_ = reader_.head();  // a final answer: the body is never sent
                return platform::ok();
            case AnswerReader::Step::more:
                break;
            default:
                return fail(reader_.error());
        }
        if (reader_.interim_answers() > interim && reader_.last_interim_status() == 100) return platform::ok();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return platform::ok();  // the wait ran out: the body follows
        const platform::Result<bool> got = fill_for(static_cast<int>(left.count()));
        if (!got) return platform::fail(got.error());
        if (!*got) return platform::ok();
    }
}

platform::Result<void> OwnConnectionExchange::send_body() {
    const bool chunked = request_.body_length < 0;
    auto piece = std::make_unique_for_overwrite<char[]>(body_piece);
    std::string out;
    for (;;) {
        const platform::Result<std::size_t> n = read_body_piece(request_, piece.get(), body_piece);
        if (!n) {
            cancelled_ = n.error() == cancelled_text;
            return fail(n.error());
        }
        out.clear();
        if (*n == 0) {
            append_body_end(out, chunked);
        } else {
            append_body_piece(out, std::string_view(piece.get(), *n), chunked);
        }
        if (!out.empty() && !stream_->write(out)) return fail_stream(false);
        if (*n == 0) return platform::ok();
    }
}

platform::Result<bool> OwnConnectionExchange::fill_for(int timeout_ms) {
    if (in_pos_ > 0) {
        in_.erase(0, in_pos_);
        in_pos_ = 0;
    }
    if (!stream_) return fail(std::string(connection_closed_text));
    const std::size_t had = in_.size();
    in_.resize(had + fill_piece);
    const std::optional<std::ptrdiff_t> n =
        timeout_ms < 0 ? std::optional<std::ptrdiff_t>(stream_->read(in_.data() + had, fill_piece))
                       : stream_->read_for(in_.data() + had, fill_piece, timeout_ms);
    in_.resize(had + static_cast<std::size_t>(std::max<std::ptrdiff_t>(n.value_or(0), 0)));
    if (!n) return false;
    if (*n < 0) return fail_stream(true);
    if (*n == 0) at_end_ = true;
    return true;
}

AnswerReader::Step OwnConnectionExchange::offer() {
    std::string_view rest(in_.data() + in_pos_, in_.size() - in_pos_);
    const AnswerReader::Step s = reader_.next(rest, at_end_);
    in_pos_ = in_.size() - rest.size();
    return s;
}

AnswerReader::Step OwnConnectionExchange::step() {
    for (;;) {
        if (failed_) return AnswerReader::Step::error;
        const AnswerReader::Step s = offer();
        if (s == AnswerReader::Step::error) fail(reader_.error());
        if (s != AnswerReader::Step::more) return s;
        if (!fill_for(-1)) return AnswerReader::Step::error;
    }
}

platform::Result<void> OwnConnectionExchange::read_head() {
    while (!head_) {
        const AnswerReader::Step s = step();
        if (s == AnswerReader::Step::error) return platform::fail(error_);
        if (s == AnswerReader::Step::head) head_ = reader_.head();
    }
    return platform::ok();
}

ExchangeResult OwnConnectionExchange::deliver(AnswerSink& relay_sink) {
    ExchangeResult result;
    if (!head_) {
        result.error = error_;
        return result;
    }
    GunzipSink gunzip(relay_sink);
    AnswerSink& sink = request_.gzip ? gunzip : relay_sink;
    if (auto taken = sink.take_head(*head_); !taken) {
        result.error = taken.error();
        abandon();
        return result;
    }
    result.head_delivered = true;
    for (;;) {
        const AnswerReader::Step s = step();
        if (s == AnswerReader::Step::error) {
            result.error = error_;
            result.cancelled = cancelled_;
            return result;
        }
        if (s == AnswerReader::Step::end) break;
        if (s != AnswerReader::Step::body) continue;
        if (!sink.body(reader_.piece())) {
            const std::string_view why = sink.failure();
            result.sink_failed = why.empty();
            result.error = std::string(why.empty() ? browser_failed_text : why);
            abandon();
            return result;
        }
    }
    abandon();  // the whole answer has been read; the connection is not used again
    if (auto ended = sink.end_body(); !ended) result.error = ended.error();
    result.trailers = reader_.trailers();
    return result;
}

platform::Result<const ResponseHead*> OwnConnectionExchange::await_head() {
    if (head_) return &*head_;
    if (failed_) return platform::fail(error_);
    if (done_) return platform::fail(std::string(connection_closed_text));
    if (auto connected = connect(); !connected) return platform::fail(connected.error());
    if (auto sent = send_request(); !sent) return platform::fail(sent.error());
    if (auto read = read_head(); !read) return platform::fail(read.error());
    return &*head_;
}

platform::Result<std::unique_ptr<platform::http::Connection>> OwnConnectionExchange::take_connection() {
    if (!head_ || head_->status != 101 || !stream_) return platform::fail(std::string(non_writable_switch_text));
    stream_->unread(in_.substr(in_pos_));
    in_.clear();
    in_pos_ = 0;
    stream_->watch_cancel(nullptr);  // the tunnel's own watcher takes over
    done_ = true;
    return std::unique_ptr<platform::http::Connection>(std::move(stream_));
}

}  // namespace testtool
