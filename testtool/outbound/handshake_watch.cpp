#include "testtool/outbound/handshake_watch.hpp"

#include "platform/socket_state.hpp"
#include "testtool/outbound/curl_setup.hpp"

namespace testtool {

void HandshakeWatch::attach(CURL* easy, bool tls) {
    tls_ = tls;
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_opened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
}

int HandshakeWatch::on_socket_opened(void* user, curl_socket_t fd, curlsocktype) {
    static_cast<HandshakeWatch*>(user)->sockets_.push_back(static_cast<platform::net::socket_handle>(fd));
    return CURL_SOCKOPT_OK;
}

bool HandshakeWatch::late(Clock::time_point now) {
    if (!tls_ || ready_ || sockets_.empty()) return false;
    if (!started_) {
        if (platform::net::has_peer(sockets_.back())) started_ = now;
        return false;
    }
    return now - *started_ > curl_setup::settings().tls_handshake;
}

}  // namespace testtool
