#include "testtool/probes/sip_tls_exchange.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/sip_message.hpp"
#include "platform/socket_wait.hpp"

namespace testtool {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide start-up; it counts its calls and is safe beside other callers
// (7.84 on), so the probe does not depend on who else uses libcurl.
void start_libcurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

std::vector<std::string> certificate_fields(CURL* easy) {
    std::vector<std::string> out;
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
        info->num_of_certs < 1) {
        return out;
    }
    for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
        if (item->data != nullptr) out.emplace_back(item->data);
    }
    return out;
}

std::optional<platform::SocketAddress> local_address(CURL* easy) {
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &ip) != CURLE_OK || ip == nullptr ||
        curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port) != CURLE_OK) {
        return std::nullopt;
    }
    const std::optional<platform::IpAddress> parsed = platform::parse_ip(ip);
    if (!parsed || port <= 0 || port > 65535) return std::nullopt;
    return platform::SocketAddress{*parsed, static_cast<std::uint16_t>(port)};
}

bool timed_out(CURLcode rc) { return rc == CURLE_OPERATION_TIMEDOUT; }

}  // namespace

TlsExchange exchange_tls(const platform::SocketAddress& peer, const MessageFor& message,
                         std::chrono::milliseconds time_limit, std::size_t reply_limit) {
    const Clock::time_point deadline = Clock::now() + time_limit;
    TlsExchange out;
    start_libcurl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
        out.error = "out of memory";
        return out;
    }
    CURL* easy = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string url = "https://" + platform::host_port_text(peer) + "/";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(time_limit.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    const CURLcode connected = curl_easy_perform(easy);
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (connected == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd);
    if (connected != CURLE_OK || fd == CURL_SOCKET_BAD) {
        // Silence (no answer to the connect or the handshake in time) is no error of its own.
        if (!timed_out(connected)) out.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(connected);
        return out;
    }
    out.reached = true;
    out.cert_fields = certificate_fields(easy);
    const std::optional<platform::SocketAddress> local = local_address(easy);
    out.sent = message(local.value_or(platform::SocketAddress{}));

    std::string_view rest = out.sent;
    while (!rest.empty()) {
        std::size_t sent = 0;
        const CURLcode rc = curl_easy_send(easy, rest.data(), rest.size(), &sent);
        if (rc == CURLE_OK) {
            rest.remove_prefix(sent);
            continue;
        }
        if (rc != CURLE_AGAIN) {
            out.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
            return out;
        }
        if (left_ms(deadline) == 0 ||
            platform::net::wait_writable(fd, left_ms(deadline)) == platform::net::Readiness::failed) {
            return out;
        }
    }

    std::string answer;
    char chunk[4096];
    while (answer.size() < reply_limit) {
        std::size_t got = 0;
        const CURLcode rc = curl_easy_recv(easy, chunk, std::min(sizeof chunk, reply_limit - answer.size()), &got);
        if (rc == CURLE_OK) {
            if (got == 0) break;  // closed
            answer.append(chunk, got);
            if (platform::sip::message_length(answer)) break;
            continue;
        }
        if (rc != CURLE_AGAIN) {
            if (answer.empty()) out.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
            break;
        }
        const int wait = left_ms(deadline);
        if (wait == 0 || platform::net::wait_readable(fd, wait) != platform::net::Readiness::ready) break;
    }
    if (!answer.empty()) out.reply = std::move(answer);
    return out;
}

}  // namespace testtool
