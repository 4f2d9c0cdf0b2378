#pragma once
// A connection that libcurl has set up (proxy, TCP, TLS) and that the agent then reads and
// writes itself, as a byte stream. One thread may read while another writes: libcurl's
// handle is used under a lock, one call at a time, and the waits for the socket happen
// outside it. shutdown() may come from any thread and wakes both.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"
#include "platform/socket_handle.hpp"

namespace testtool {

class CurlStream final : public platform::http::Connection {
public:
    // Takes the handle of a finished connect-only transfer and its socket.
    CurlStream(CURL* easy, platform::net::socket_handle fd);
    ~CurlStream() override;  // closes the connection
    CurlStream(const CurlStream&) = delete;
    CurlStream& operator=(const CurlStream&) = delete;

    std::ptrdiff_t read(char* data, std::size_t size) override;
    // As read(), but nullopt when nothing came within timeout_ms.
    std::optional<std::ptrdiff_t> read_for(char* data, std::size_t size, int timeout_ms);
    bool write(std::string_view data) override;
    void shutdown() override;

    // Bytes that read() hands out before anything else (read ahead by someone else).
    void unread(std::string bytes);
    // While set, every wait checks it in short slices and fails once it returns true.
    void watch_cancel(std::function<bool()> cancelled);
    bool was_cancelled() const { return cancelled_seen_; }
    // The cause of the last failed read or write.
    const std::string& read_error() const { return read_error_; }
    const std::string& write_error() const { return write_error_; }

private:
    // Waits until the socket is ready; false when shut down or cancelled, or (timed_out set)
    // when the deadline passed.
    bool wait(bool for_write, const std::chrono::steady_clock::time_point* deadline = nullptr,
              bool* timed_out = nullptr);
    std::ptrdiff_t read_until(char* data, std::size_t size,
                              const std::chrono::steady_clock::time_point* deadline, bool* timed_out);
    // The text of a failed call; under the lock.
    std::string error_text(CURLcode code);

    CURL* easy_;
    platform::net::socket_handle fd_;
    std::mutex lock_;  // one libcurl call at a time
    char error_buffer_[CURL_ERROR_SIZE] = {};
    std::atomic<bool> shut_{false};
    std::string ahead_;
    std::size_t ahead_pos_ = 0;
    std::function<bool()> cancelled_;
    bool cancelled_seen_ = false;
    std::string read_error_;
    std::string write_error_;
};

}  // namespace testtool
