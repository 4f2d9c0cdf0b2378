#pragma once
// The TLS handshake's time limit on a connection that libcurl opens, enforced the same way
// for every transfer: libcurl's progress callback ends the transfer once the limit has
// passed. libcurl tells nothing between the TCP connection and the end of the handshake, so
// the watch notes the sockets it opens and counts from the moment the newest one stands
// connected.
#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/socket_handle.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool {

class HandshakeWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Hooks the watch into a transfer (its socket and progress callbacks); tls: the
    // destination is https (no limit otherwise). The watch must outlive the transfer, or
    // detach() first.
    void attach(CURL* easy, bool tls, std::chrono::milliseconds limit);
    // Unhooks it from a handle that lives on (a connection handed over).
    static void detach(CURL* easy);
    // The connection stands, TLS included (libcurl's "request about to go out").
    void ready() { ready_ = true; }
    // True once the handshake has run past its limit.
    bool late(Clock::time_point now);

    // The progress callback ended the transfer.
    bool timed_out() const { return timed_out_; }

private:
    static int on_socket_opened(void* user, curl_socket_t fd, curlsocktype);
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    bool tls_ = false;
    bool ready_ = false;  // the connection (TLS included) stands: the request goes out
    std::chrono::milliseconds limit_{0};
    std::vector<platform::net::socket_handle> sockets_;
    std::optional<Clock::time_point> started_;
    bool timed_out_ = false;
};

}  // namespace testtool
