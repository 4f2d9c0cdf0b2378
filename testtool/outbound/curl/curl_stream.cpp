#include "testtool/outbound/curl/curl_stream.hpp"

#include <algorithm>
#include <cstring>

#include "platform/socket_wait.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool {
namespace {

constexpr int idle_slice_ms = 1000;  // only a safety net: shutdown() wakes a wait

}  // namespace

CurlStream::CurlStream(CURLM* multi, CURL* easy, platform::net::socket_handle fd)
    : multi_(multi), easy_(easy), fd_(fd) {
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
}

std::string CurlStream::error_text(CURLcode code) {
    std::string text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
    error_buffer_[0] = '\0';
    return text;
}

CurlStream::~CurlStream() {
    curl_multi_remove_handle(multi_, easy_);  // closes the connection
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
}

void CurlStream::unread(std::string bytes) {
    ahead_ = std::move(bytes);
    ahead_pos_ = 0;
}

bool CurlStream::wait(bool for_write) {
    for (;;) {
        if (shut_.load()) return false;
        const auto r = for_write ? platform::net::wait_writable(fd_, idle_slice_ms)
                                 : platform::net::wait_readable(fd_, idle_slice_ms);
        if (r == platform::net::Readiness::ready) return !shut_.load();
        if (r == platform::net::Readiness::failed) return false;
    }
}

std::ptrdiff_t CurlStream::read(char* data, std::size_t size) {
    if (ahead_pos_ < ahead_.size()) {
        const std::size_t n = std::min(size, ahead_.size() - ahead_pos_);
        std::memcpy(data, ahead_.data() + ahead_pos_, n);
        ahead_pos_ += n;
        if (ahead_pos_ == ahead_.size()) {
            ahead_.clear();
            ahead_pos_ = 0;
        }
        return static_cast<std::ptrdiff_t>(n);
    }
    for (;;) {
        std::size_t got = 0;
        CURLcode rc;
        {
            std::lock_guard<std::mutex> hold(lock_);
            rc = curl_easy_recv(easy_, data, size, &got);
            if (rc != CURLE_OK && rc != CURLE_AGAIN) read_error_ = error_text(rc);
        }
        if (rc == CURLE_OK) return static_cast<std::ptrdiff_t>(got);  // 0: the other side closed
        if (rc != CURLE_AGAIN) return -1;
        // Nothing held inside libcurl or the TLS layer any more: wait for the socket.
        if (!wait(false)) {
            read_error_ = connection_closed_text;
            return -1;
        }
    }
}

bool CurlStream::write(std::string_view data) {
    while (!data.empty()) {
        std::size_t sent = 0;
        CURLcode rc;
        {
            std::lock_guard<std::mutex> hold(lock_);
            rc = curl_easy_send(easy_, data.data(), data.size(), &sent);
            if (rc != CURLE_OK && rc != CURLE_AGAIN) write_error_ = error_text(rc);
        }
        if (rc == CURLE_OK && sent > 0) {
            data.remove_prefix(sent);
            continue;
        }
        if (rc != CURLE_OK && rc != CURLE_AGAIN) return false;
        if (!wait(true)) {
            write_error_ = connection_closed_text;
            return false;
        }
    }
    return true;
}

std::optional<std::ptrdiff_t> CurlStream::read_now(char* data, std::size_t size) {
    std::size_t got = 0;
    std::lock_guard<std::mutex> hold(lock_);
    const CURLcode rc = curl_easy_recv(easy_, data, size, &got);
    if (rc == CURLE_OK) return static_cast<std::ptrdiff_t>(got);
    if (rc == CURLE_AGAIN) return std::nullopt;
    read_error_ = error_text(rc);
    return -1;
}

std::ptrdiff_t CurlStream::write_now(std::string_view data) {
    std::size_t sent = 0;
    std::lock_guard<std::mutex> hold(lock_);
    const CURLcode rc = curl_easy_send(easy_, data.data(), data.size(), &sent);
    if (rc == CURLE_OK) return static_cast<std::ptrdiff_t>(sent);
    if (rc == CURLE_AGAIN) return 0;
    write_error_ = error_text(rc);
    return -1;
}

void CurlStream::shutdown() {
    shut_.store(true);
    platform::net::shutdown_both(fd_);
}

}  // namespace testtool
