#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "platform/socket_nonblocking.hpp"
#include "testtool/outbound/engine/client_engine.hpp"
#include "testtool/outbound/http1/http1_wire.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool::outbound_detail {
namespace {

// A connector's sockets close here, but for the one that the plain exchange takes over.
int on_close_socket(void* user, curl_socket_t s) {
    auto& t = *static_cast<Transfer*>(user);
    if (s != CURL_SOCKET_BAD && s == t.opening.adopted) {
        t.opening.adopted = CURL_SOCKET_BAD;
        return 0;
    }
    platform::net::close_connection(static_cast<platform::net::socket_handle>(s));
    return 0;
}

}  // namespace

void Engine::prepare_plain(Transfer& t) {
    const OutboundRequest& r = t.request;
    auto body = PlainExchange::Body::none;
    if (r.method != "HEAD" && r.body_length != 0) {
        body = r.body_length < 0 ? PlainExchange::Body::chunked : PlainExchange::Body::length;
    }
    t.plain = std::make_unique<PlainExchange>(request_head(r), r.method == "HEAD", body);
    t.engine = this;
}

void Engine::start_plain(Transfer& t) {
    plain_.push_back(t.shared_from_this());
    t.sends.may_send(t.request);  // the first send always goes
    const auto s = pool_.take(t.request.host, std::chrono::steady_clock::now());
    if (s == platform::net::no_socket) {
        connect_plain(t);
        return;
    }
    t.plain->attach(s, true);
    drive_plain(t);
}

void Engine::connect_plain(Transfer& t) {
    CURL* easy = handles_.take();
    if (easy == nullptr) {
        end_early(t, out_of_memory_text);
        return;
    }
    // libcurl resolves the name and opens the connection within the client's time limits,
    // and hands its socket over.
    curl_setup::configure_connection(easy, settings_, false);
    curl_setup::apply_route(easy, curl_setup::RoutePlan{});
    const std::string url = "http://" + t.request.host + "/";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    t.error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &t);
    t.opening.easy = easy;
    connecting_[easy] = t.shared_from_this();
    update_pool_limit();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        end_early(t, cannot_start_text);
    }
}

void Engine::connected(Transfer& t, CURLcode code) {
    curl_socket_t s = CURL_SOCKET_BAD;
    if (code == CURLE_OK) curl_easy_getinfo(t.opening.easy, CURLINFO_ACTIVESOCKET, &s);
    t.opening.adopted = s;
    CURL* easy = std::exchange(t.opening.easy, nullptr);
    connecting_.erase(easy);
    curl_multi_remove_handle(multi_, easy);  // closes every socket but the adopted one
    handles_.give_back(easy);
    update_pool_limit();
    // The socket is the exchange's only once libcurl has let go of it.
    const bool taken = s != CURL_SOCKET_BAD && t.opening.adopted == CURL_SOCKET_BAD;
    t.opening.adopted = CURL_SOCKET_BAD;
    if (!taken) {
        end_early(t, code != CURLE_OK ? failure_text(t, code) : "outbound client: connection not handed over");
        return;
    }
    t.plain->attach(static_cast<platform::net::socket_handle>(s), false);
    drive_plain(t);
}

bool Engine::pull_body(Transfer& t) {
    if (!t.plain->body_wanted()) return true;
    std::lock_guard<std::mutex> hold(t.m);
    if (t.upload_held() > 0) {
        t.plain->add_body(std::string_view(t.upload).substr(t.upload_pos));
        t.upload.clear();
        t.upload_pos = 0;
    }
    if (t.upload_failed) return false;
    if (t.upload_end) {
        t.plain->end_body();
        return true;
    }
    // More is to come: the relay reads it when asked, and resumes the exchange.
    t.send_paused = true;
    if (!t.upload_wanted) {
        t.upload_wanted = true;
        wake_later(t);
    }
    return true;
}

void Engine::drive_plain(Transfer& t) {
    for (;;) {
        if (!pull_body(t)) {
            std::string error;
            {
                std::lock_guard<std::mutex> hold(t.m);
                error = t.upload_error;
            }
            t.result.cancelled = error == cancelled_text;
            end_early(t, error);
            return;
        }
        switch (t.plain->pump(!t.output_waiting())) {
            case PlainExchange::Event::none: {
                bool more = false;
                if (t.plain->body_wanted()) {
                    std::lock_guard<std::mutex> hold(t.m);
                    more = t.upload_held() > 0 || !t.upload_open();
                }
                if (more) continue;
                return;
            }
            case PlainExchange::Event::head:
                if (!deliver_head(t, t.plain->head())) {
                    end_early(t, t.own_error);
                    return;
                }
                continue;
            case PlainExchange::Event::body:
                if (!deliver_piece(t, t.plain->piece())) {
                    end_early(t, t.own_error.empty() ? browser_failed_text : std::string_view(t.own_error));
                    return;
                }
                continue;
            case PlainExchange::Event::end: {
                t.result.trailers = t.plain->trailers();
                const auto s = t.plain->take_back();
                if (s != platform::net::no_socket) pool_.give_back(t.request.host, s, std::chrono::steady_clock::now());
                complete(t);
                return;
            }
            case PlainExchange::Event::failed:
                end_early(t, t.plain->error());
                return;
            case PlainExchange::Event::lost:
                // The test server had closed the pooled connection: sent again on a new one
                // only when that is safe.
                if (t.sends.may_send(t.request)) {
                    connect_plain(t);
                    return;
                }
                end_early(t, server_closed_idle_text);
                return;
        }
    }
}

void Engine::serve_plain(std::size_t first_entry) {
    std::vector<std::shared_ptr<Transfer>> ready;
    for (std::size_t i = 0; i < polled_plain_.size(); ++i) {
        if (waiting_[first_entry + i].revents != 0) ready.push_back(polled_plain_[i]);
    }
    for (const auto& t : ready) {
        if (t->plain && t->plain->socket() != platform::net::no_socket) drive_plain(*t);
    }
}

}  // namespace testtool::outbound_detail
