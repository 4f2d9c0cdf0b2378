#include "testtool/outbound/curl/handshake_watch.hpp"

#include <utility>

#include "platform/socket_state.hpp"

namespace testtool {

void HandshakeWatch::attach(CURL* easy, bool tls, std::chrono::milliseconds limit) {
    tls_ = tls;
    limit_ = limit;
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_opened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    if (!tls_) return;
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
}

void HandshakeWatch::detach(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, nullptr);
}

int HandshakeWatch::on_socket_opened(void* user, curl_socket_t fd, curlsocktype) {
    static_cast<HandshakeWatch*>(user)->sockets_.push_back(static_cast<platform::net::socket_handle>(fd));
    return CURL_SOCKOPT_OK;
}

int HandshakeWatch::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& watch = *static_cast<HandshakeWatch*>(user);
    if (!watch.late(Clock::now())) return 0;
    watch.timed_out_ = true;
    return 1;
}

bool HandshakeWatch::late(Clock::time_point now) {
    if (!tls_ || ready_ || sockets_.empty()) return false;
    if (!started_) {
        if (platform::net::has_peer(sockets_.back())) started_ = now;
        return false;
    }
    return now - *started_ > limit_;
}

}  // namespace testtool
