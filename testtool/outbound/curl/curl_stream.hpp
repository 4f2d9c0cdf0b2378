#pragma once
// A connection that libcurl has set up (proxy, TCP, TLS) and that the agent then reads and
// writes itself, as a byte stream. One thread may read while another writes: libcurl's
// handle is used under a lock, one call at a time, and the waits for the socket happen
// outside it. shutdown() may come from any thread and wakes both. One thread may also read
// and write it without waiting (read_now, write_now), watching the socket itself.
#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"
#include "platform/socket_handle.hpp"

namespace testtool {

class CurlStream final : public platform::http::Connection {
public:
    // Takes a finished connect-only transfer: the multi handle that ran it, its handle (which
    // stays in the multi handle: taken out, it would close the connection) and its socket.
    CurlStream(CURLM* multi, CURL* easy, platform::net::socket_handle fd);
    ~CurlStream() override;  // closes the connection
    CurlStream(const CurlStream&) = delete;
    CurlStream& operator=(const CurlStream&) = delete;

    std::ptrdiff_t read(char* data, std::size_t size) override;
    bool write(std::string_view data) override;
    void shutdown() override;

    // Without waiting (and before unread()): as read(), or nullopt when nothing has arrived
    // yet.
    std::optional<std::ptrdiff_t> read_now(char* data, std::size_t size);
    // Without waiting: the bytes sent (0: no room yet), -1 on failure.
    std::ptrdiff_t write_now(std::string_view data);
    platform::net::socket_handle socket() const { return fd_; }

    // Bytes that read() hands out before anything else (read ahead by someone else).
    void unread(std::string bytes);
    // The cause of the last failed read or write.
    const std::string& read_error() const { return read_error_; }
    const std::string& write_error() const { return write_error_; }

private:
    // Waits until the socket is ready; false when shut down.
    bool wait(bool for_write);
    // The text of a failed call; under the lock.
    std::string error_text(CURLcode code);

    CURLM* multi_;
    CURL* easy_;
    platform::net::socket_handle fd_;
    std::mutex lock_;  // one libcurl call at a time
    char error_buffer_[CURL_ERROR_SIZE] = {};
    std::atomic<bool> shut_{false};
    std::string ahead_;
    std::size_t ahead_pos_ = 0;
    std::string read_error_;
    std::string write_error_;
};

}  // namespace testtool
