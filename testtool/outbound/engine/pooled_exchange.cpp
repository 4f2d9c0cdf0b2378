#include "testtool/outbound/engine/pooled_exchange.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "platform/socket_nonblocking.hpp"
#include "testtool/outbound/curl/curl_setup.hpp"
#include "testtool/outbound/engine/client_engine.hpp"
#include "testtool/outbound/engine/curl_exchange.hpp"
#include "testtool/outbound/error_texts.hpp"
#include "testtool/outbound/http1/http1_wire.hpp"

namespace testtool::outbound_detail {
namespace {

int close_socket_callback(void* user, curl_socket_t s) {
    return static_cast<PooledExchange*>(user)->on_close_socket(s);
}

std::unique_ptr<PlainExchange> wire_for(const OutboundRequest& r) {
    auto body = PlainExchange::Body::none;
    if (r.method != "HEAD" && r.body_length != 0) {
        body = r.body_length < 0 ? PlainExchange::Body::chunked : PlainExchange::Body::length;
    }
    return std::make_unique<PlainExchange>(request_head(r), r.method == "HEAD", body);
}

}  // namespace

PooledExchange::PooledExchange(Engine& engine, Transfer& t)
    : engine_(engine), t_(t), wire_(wire_for(t.request)) {}

int PooledExchange::on_close_socket(curl_socket_t s) {
    if (s != CURL_SOCKET_BAD && s == adopted_) {
        adopted_ = CURL_SOCKET_BAD;
        return 0;
    }
    platform::net::close_connection(static_cast<platform::net::socket_handle>(s));
    return 0;
}

void PooledExchange::start() {
    sends_.may_send(t_.request);  // the first send always goes
    const auto s = engine_.pool().take(t_.request.host, std::chrono::steady_clock::now());
    if (s == platform::net::no_socket) {
        connect();
        return;
    }
    wire_->attach(s, true);
    drive();
}

void PooledExchange::connect() {
    CURL* easy = engine_.take_handle();
    if (easy == nullptr) {
        engine_.end_early(t_, out_of_memory_text);
        return;
    }
    // libcurl resolves the name and opens the connection within the client's time limits,
    // and hands its socket over.
    curl_setup::configure_connection(easy, engine_.settings(), false);
    curl_setup::apply_route(easy, curl_setup::RoutePlan{});
    const std::string url = "http://" + t_.request.host + "/";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    error_buffer_[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket_callback);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    opening_ = easy;
    if (!engine_.add_handle(easy, t_)) engine_.end_early(t_, cannot_start_text);
}

void PooledExchange::finished(CURL*, CURLcode code) {
    curl_socket_t s = CURL_SOCKET_BAD;
    if (code == CURLE_OK) curl_easy_getinfo(opening_, CURLINFO_ACTIVESOCKET, &s);
    adopted_ = s;
    engine_.drop_handle(std::exchange(opening_, nullptr));  // closes every socket but the adopted one
    // The socket is the exchange's only once libcurl has let go of it.
    const bool taken = s != CURL_SOCKET_BAD && adopted_ == CURL_SOCKET_BAD;
    adopted_ = CURL_SOCKET_BAD;
    if (!taken) {
        engine_.end_early(t_, code != CURLE_OK ? failure_text(t_.own_error, false, error_buffer_, code)
                                               : "outbound client: connection not handed over");
        return;
    }
    wire_->attach(static_cast<platform::net::socket_handle>(s), false);
    drive();
}

void PooledExchange::close() {
    if (opening_ != nullptr) {
        CURL* easy = std::exchange(opening_, nullptr);
        adopted_ = CURL_SOCKET_BAD;
        engine_.drop_handle(easy);  // closes what it opened
    }
    wire_.reset();  // an unfinished exchange's connection is closed
}

void PooledExchange::resume() {
    {
        std::lock_guard<std::mutex> hold(t_.m);
        t_.resume_posted = false;
    }
    drive();
}

void PooledExchange::room() {
    if (wire_) drive();
}

std::size_t PooledExchange::watch(std::vector<curl_waitfd>& into, bool may_read) const {
    if (!wire_ || wire_->socket() == platform::net::no_socket) return 0;  // still connecting
    short events = 0;
    if (may_read) events |= CURL_WAIT_POLLIN;
    if (wire_->wants_write()) events |= CURL_WAIT_POLLOUT;
    if (events == 0) return 0;
    into.push_back(curl_waitfd{static_cast<curl_socket_t>(wire_->socket()), events, 0});
    return 1;
}

void PooledExchange::ready() {
    if (wire_ && wire_->socket() != platform::net::no_socket) drive();
}

bool PooledExchange::pull_body() {
    if (!wire_->body_wanted()) return true;
    switch (engine_.take_upload(t_, [this](std::string_view data) { wire_->add_body(data); })) {
        case Engine::Upload::failed:
            return false;
        case Engine::Upload::ended:
            wire_->end_body();
            return true;
        case Engine::Upload::open:
            return true;
    }
    return true;
}

void PooledExchange::drive() {
    Transfer& t = t_;
    for (;;) {
        if (!pull_body()) {
            std::string error;
            {
                std::lock_guard<std::mutex> hold(t.m);
                error = t.upload_error;
            }
            t.result.cancelled = error == cancelled_text;
            engine_.end_early(t, error);
            return;
        }
        switch (wire_->pump(!t.output_waiting())) {
            case PlainExchange::Event::none: {
                bool more = false;
                if (wire_->body_wanted()) {
                    std::lock_guard<std::mutex> hold(t.m);
                    more = t.upload_held() > 0 || !t.upload_open();
                }
                if (more) continue;
                return;
            }
            case PlainExchange::Event::head:
                if (!engine_.deliver_head(t, wire_->head())) {
                    engine_.end_early(t, t.own_error);
                    return;
                }
                continue;
            case PlainExchange::Event::body:
                if (!engine_.deliver_piece(t, wire_->piece())) {
                    engine_.end_early(t, t.own_error.empty() ? browser_failed_text : std::string_view(t.own_error));
                    return;
                }
                continue;
            case PlainExchange::Event::end: {
                t.result.trailers = wire_->trailers();
                const auto s = wire_->take_back();
                if (s != platform::net::no_socket) {
                    engine_.pool().give_back(t.request.host, s, std::chrono::steady_clock::now());
                }
                engine_.complete(t);
                return;
            }
            case PlainExchange::Event::failed:
                engine_.end_early(t, wire_->error());
                return;
            case PlainExchange::Event::lost:
                // The test server had closed the pooled connection: sent again on a new one
                // only when that is safe.
                if (sends_.may_send(t.request)) {
                    connect();
                    return;
                }
                engine_.end_early(t, server_closed_idle_text);
                return;
        }
    }
}

}  // namespace testtool::outbound_detail
