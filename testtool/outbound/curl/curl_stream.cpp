#include "testtool/outbound/curl/curl_stream.hpp"

#include <algorithm>
#include <cstring>

#include "platform/socket_wait.hpp"
#include "testtool/outbound/outbound_request.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool {
namespace {

constexpr int idle_slice_ms = 1000;   // otherwise: only a safety net, shutdown() wakes a wait

}  // namespace

CurlStream::CurlStream(CURL* easy, platform::net::socket_handle fd) : easy_(easy), fd_(fd) {
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
}

std::string CurlStream::error_text(CURLcode code) {
    std::string text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
    error_buffer_[0] = '\0';
    return text;
}

CurlStream::~CurlStream() { curl_easy_cleanup(easy_); }

void CurlStream::unread(std::string bytes) {
    ahead_ = std::move(bytes);
    ahead_pos_ = 0;
}

void CurlStream::watch_cancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

bool CurlStream::wait(bool for_write, const std::chrono::steady_clock::time_point* deadline,
                      bool* timed_out) {
    for (;;) {
        if (shut_.load()) return false;
        int slice = cancelled_ ? cancel_check_ms : idle_slice_ms;
        if (deadline != nullptr) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                *timed_out = true;
                return false;
            }
            slice = static_cast<int>(std::min<long long>(slice, left.count()));
        }
        const auto r = for_write ? platform::net::wait_writable(fd_, slice)
                                 : platform::net::wait_readable(fd_, slice);
        if (r == platform::net::Readiness::ready) return !shut_.load();
        if (r == platform::net::Readiness::failed) return false;
        if (cancelled_ && cancelled_()) {
            cancelled_seen_ = true;
            return false;
        }
    }
}

std::ptrdiff_t CurlStream::read(char* data, std::size_t size) {
    return read_until(data, size, nullptr, nullptr);
}

std::optional<std::ptrdiff_t> CurlStream::read_for(char* data, std::size_t size, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    const std::ptrdiff_t n = read_until(data, size, &deadline, &timed_out);
    if (timed_out) return std::nullopt;
    return n;
}

std::ptrdiff_t CurlStream::read_until(char* data, std::size_t size,
                                      const std::chrono::steady_clock::time_point* deadline,
                                      bool* timed_out) {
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
        if (!wait(false, deadline, timed_out)) {
            if (timed_out != nullptr && *timed_out) return 0;
            read_error_ = cancelled_seen_ ? cancelled_text : connection_closed_text;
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
            write_error_ = cancelled_seen_ ? cancelled_text : connection_closed_text;
            return false;
        }
    }
    return true;
}

void CurlStream::shutdown() {
    shut_.store(true);
    platform::net::shutdown_both(fd_);
}

}  // namespace testtool
