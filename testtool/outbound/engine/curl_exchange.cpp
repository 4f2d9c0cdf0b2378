#include "testtool/outbound/engine/curl_exchange.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "testtool/outbound/curl/curl_setup.hpp"
#include "testtool/outbound/engine/client_engine.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool::outbound_detail {
namespace {

size_t header_callback(char* data, size_t size, size_t count, void* user) {
    return static_cast<CurlExchange*>(user)->on_header(std::string_view(data, size * count));
}

size_t body_callback(char* data, size_t size, size_t count, void* user) {
    return static_cast<CurlExchange*>(user)->on_body(std::string_view(data, size * count));
}

size_t upload_callback(char* data, size_t size, size_t count, void* user) {
    return static_cast<CurlExchange*>(user)->on_upload(data, size * count);
}

int connection_ready_callback(void* user, char*, char*, int, int) {
    return static_cast<CurlExchange*>(user)->on_connection_ready();
}

}  // namespace

std::string failure_text(const std::string& own_error, bool handshake_timed_out,
                         const char* error_buffer, CURLcode code) {
    if (!own_error.empty()) return own_error;
    if (code == CURLE_ABORTED_BY_CALLBACK && handshake_timed_out) {
        return std::string(handshake_timeout_text);
    }
    // A pooled connection died after part of the body went out: libcurl would have to send it
    // again from the start, which it cannot (and must not) do.
    if (code == CURLE_SEND_FAIL_REWIND) return std::string(server_closed_idle_text);
    if (error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(code);
}

platform::Result<void> CurlExchange::prepare(const RoutePlan& route) {
    CURL* easy = engine_.take_handle();
    if (easy == nullptr) return platform::fail(std::string(out_of_memory_text));
    for (const auto& line : curl_setup::request_header_lines(t_.request)) {
        curl_slist* grown = curl_slist_append(header_list_, line.c_str());
        if (grown == nullptr) {
            engine_.give_back(easy);
            return platform::fail(std::string(out_of_memory_text));
        }
        header_list_ = grown;
    }
    const OutboundSettings& s = engine_.settings();
    curl_setup::configure_connection(easy, s, t_.request.scheme == "https");
    curl_setup::apply_route(easy, route);
    curl_setup::configure_request(easy, t_.request,
                                  curl_setup::request_target(t_.request, route.absolute_form),
                                  header_list_);
    handshake_.attach(easy, t_.request.scheme == "https", s.tls_handshake);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, connection_ready_callback);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, body_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, upload_callback);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    easy_ = easy;
    return platform::ok();
}

void CurlExchange::discard() {
    if (easy_ != nullptr) engine_.give_back(std::exchange(easy_, nullptr));
}

void CurlExchange::start() {
    if (!engine_.add_handle(easy_, t_)) engine_.end_early(t_, cannot_start_text);
}

void CurlExchange::resume() {
    if (easy_ == nullptr) return;
    int mask = CURLPAUSE_CONT;
    {
        std::lock_guard<std::mutex> hold(t_.m);
        t_.resume_posted = false;
        if (t_.send_paused) mask |= CURLPAUSE_SEND;
    }
    if (recv_paused_) mask |= CURLPAUSE_RECV;
    curl_easy_pause(easy_, mask);
}

void CurlExchange::room() {
    if (!recv_paused_ || easy_ == nullptr) return;
    recv_paused_ = false;
    bool send_paused = false;
    {
        std::lock_guard<std::mutex> hold(t_.m);
        send_paused = t_.send_paused;
    }
    // May call the callbacks at once: the held piece is delivered now.
    curl_easy_pause(easy_, send_paused ? CURLPAUSE_SEND : CURLPAUSE_CONT);
}

void CurlExchange::close() {
    if (easy_ != nullptr) engine_.drop_handle(std::exchange(easy_, nullptr));
}

size_t CurlExchange::on_header(std::string_view line) {
    switch (parser_.feed(line)) {
        case HeadParser::Step::head_done:
            if (!engine_.deliver_head(t_, parser_.head())) return 0;
            break;
        case HeadParser::Step::error:
            t_.own_error = parser_.error();
            return 0;
        default:
            break;
    }
    return line.size();
}

size_t CurlExchange::on_body(std::string_view data) {
    if (!t_.result.head_delivered) {
        // The body of an answer whose head ended without an empty line.
        if (!parser_.force_head_done()) {
            t_.own_error = "malformed HTTP response: body before the status line";
            return 0;
        }
        if (!engine_.deliver_head(t_, parser_.head())) return 0;
    }
    if (t_.output_waiting()) {
        // The browser has no room: libcurl keeps this piece until the transfer resumes.
        recv_paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    return engine_.deliver_piece(t_, data) ? data.size() : 0;
}

size_t CurlExchange::on_upload(char* data, size_t size) {
    Transfer& t = t_;
    std::lock_guard<std::mutex> hold(t.m);
    if (t.upload_held() > 0) {
        const size_t n = std::min(t.upload_held(), size);
        std::memcpy(data, t.upload.data() + t.upload_pos, n);
        t.upload_pos += n;
        if (t.upload_pos == t.upload.size()) {
            t.upload.clear();
            t.upload_pos = 0;
        }
        if (t.upload_open() && !t.upload_wanted && t.upload_held() < upload_piece) {
            t.upload_wanted = true;
            engine_.wake_later(t);
        }
        return n;
    }
    if (t.upload_failed) return CURL_READFUNC_ABORT;
    if (t.upload_end) return 0;
    t.upload_wanted = true;
    t.send_paused = true;
    engine_.wake_later(t);
    return CURL_READFUNC_PAUSE;
}

int CurlExchange::on_connection_ready() {
    if (!sends_.may_send(t_.request)) {
        t_.own_error = std::string(server_closed_idle_text);
        return CURL_PREREQFUNC_ABORT;
    }
    handshake_.ready();
    return CURL_PREREQFUNC_OK;
}

void CurlExchange::finished(CURL*, CURLcode code) {
    parser_.end_of_answer();
    std::string error;
    if (code != CURLE_OK) {
        std::string upload_error;
        {
            std::lock_guard<std::mutex> hold(t_.m);
            upload_error = t_.upload_error;
        }
        if (code == CURLE_ABORTED_BY_CALLBACK && !upload_error.empty()) {
            error = upload_error;  // the request body failed, not the exchange
            t_.result.cancelled = error == cancelled_text;
        } else {
            error = failure_text(t_.own_error, handshake_.timed_out(), error_buffer_, code);
        }
    } else if (!t_.result.head_delivered) {
        // The connection ended before the empty line that ends the head: a failure, never an
        // answer with what arrived of it.
        error = parser_.head().status != 0 ? std::string(unexpected_eof_text) : "malformed HTTP response: no status line";
    }
    t_.result.error = std::move(error);
    t_.result.trailers = parser_.trailers();
    engine_.complete(t_);
}

}  // namespace testtool::outbound_detail
