#include <algorithm>
#include <cstring>
#include <mutex>

#include "testtool/outbound/engine/client_engine.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool::outbound_detail {
namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t total = size * count;
    switch (t.curl.parser.feed(std::string_view(data, total))) {
        case HeadParser::Step::head_done:
            if (!t.engine->deliver_head(t, t.curl.parser.head())) return 0;
            break;
        case HeadParser::Step::error:
            t.own_error = t.curl.parser.error();
            return 0;
        default:
            break;
    }
    return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    return t.engine->deliver_body(t, std::string_view(data, size * count));
}

size_t on_upload(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::lock_guard<std::mutex> hold(t.m);
    if (t.upload_held() > 0) {
        const size_t n = std::min(t.upload_held(), size * count);
        std::memcpy(data, t.upload.data() + t.upload_pos, n);
        t.upload_pos += n;
        if (t.upload_pos == t.upload.size()) {
            t.upload.clear();
            t.upload_pos = 0;
        }
        if (t.upload_open() && !t.upload_wanted && t.upload_held() < upload_piece) {
            t.upload_wanted = true;
            t.engine->wake_later(t);
        }
        return n;
    }
    if (t.upload_failed) return CURL_READFUNC_ABORT;
    if (t.upload_end) return 0;
    t.upload_wanted = true;
    t.send_paused = true;
    t.engine->wake_later(t);
    return CURL_READFUNC_PAUSE;
}

int on_connection_ready(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.sends.may_send(t.request)) {
        t.own_error = std::string(server_closed_idle_text);
        return CURL_PREREQFUNC_ABORT;
    }
    t.curl.handshake.ready();
    return CURL_PREREQFUNC_OK;
}

}  // namespace

std::string failure_text(const Transfer& t, CURLcode code) {
    if (!t.own_error.empty()) return t.own_error;
    if (code == CURLE_ABORTED_BY_CALLBACK && t.curl.handshake.timed_out()) {
        return std::string(handshake_timeout_text);
    }
    // A pooled connection died after part of the body went out: libcurl would have to send it
    // again from the start, which it cannot (and must not) do.
    if (code == CURLE_SEND_FAIL_REWIND) return std::string(server_closed_idle_text);
    if (t.error_buffer[0] != '\0') return t.error_buffer;
    return curl_easy_strerror(code);
}

platform::Result<void> Engine::prepare(Transfer& t, const curl_setup::RoutePlan& route) {
    CURL* easy = handles_.take();
    if (easy == nullptr) return platform::fail(std::string(out_of_memory_text));
    for (const auto& line : curl_setup::request_header_lines(t.request)) {
        curl_slist* grown = curl_slist_append(t.curl.header_list, line.c_str());
        if (grown == nullptr) {
            handles_.give_back(easy);
            return platform::fail(std::string(out_of_memory_text));
        }
        t.curl.header_list = grown;
    }
    const OutboundSettings& s = settings_;
    curl_setup::configure_connection(easy, s, t.request.scheme == "https");
    curl_setup::apply_route(easy, route);
    curl_setup::configure_request(easy, t.request,
                                  curl_setup::request_target(t.request, route.absolute_form),
                                  t.curl.header_list);
    t.curl.handshake.attach(easy, t.request.scheme == "https", s.tls_handshake);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connection_ready);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    t.curl.easy = easy;
    t.engine = this;
    return platform::ok();
}

size_t Engine::deliver_body(Transfer& t, std::string_view data) {
    if (!t.result.head_delivered) {
        // The body of an answer whose head ended without an empty line.
        if (!t.curl.parser.force_head_done()) {
            t.own_error = "malformed HTTP response: body before the status line";
            return 0;
        }
        if (!deliver_head(t, t.curl.parser.head())) return 0;
    }
    if (t.output_waiting()) {
        // The browser has no room: libcurl keeps this piece until the transfer resumes.
        t.curl.recv_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    return deliver_piece(t, data) ? data.size() : 0;
}

void Engine::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
}

void Engine::finish(CURL* easy, CURLcode code) {
    if (const auto c = connecting_.find(easy); c != connecting_.end()) {
        std::shared_ptr<Transfer> t = c->second;
        connected(*t, code);
        return;
    }
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::shared_ptr<Transfer> t = it->second;
    t->curl.parser.end_of_answer();
    std::string error;
    if (code != CURLE_OK) {
        std::string upload_error;
        {
            std::lock_guard<std::mutex> hold(t->m);
            upload_error = t->upload_error;
        }
        if (code == CURLE_ABORTED_BY_CALLBACK && !upload_error.empty()) {
            error = upload_error;  // the request body failed, not the exchange
            t->result.cancelled = error == cancelled_text;
        } else {
            error = failure_text(*t, code);
        }
    } else if (!t->result.head_delivered) {
        // The connection ended before the empty line that ends the head: a failure, never an
        // answer with what arrived of it.
        error = t->curl.parser.head().status != 0 ? std::string(unexpected_eof_text) : "malformed HTTP response: no status line";
    }
    t->result.error = std::move(error);
    t->result.trailers = t->curl.parser.trailers();
    complete(*t);
}

}  // namespace testtool::outbound_detail
