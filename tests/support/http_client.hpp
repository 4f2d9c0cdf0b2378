#pragma once
// A raw HTTP/1 client for tests: bytes out exactly as given, responses parsed leniently.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct HttpResponse {
    std::string status_line;  // without CRLF
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;       // de-chunked
    bool chunked = false;
    std::vector<std::pair<std::string, std::string>> trailers;
    std::string raw;        // every byte of this response as received

    // First value of a header (case-insensitive name), or nullopt.
    std::optional<std::string> header(const std::string& name) const;
    std::size_t count(const std::string& name) const;
};

class TcpConn {
public:
    TcpConn() = default;
    explicit TcpConn(std::uint16_t port, const std::string& host = "127.0.0.1");
    ~TcpConn();
    TcpConn(TcpConn&& other) noexcept;
    TcpConn& operator=(TcpConn&& other) noexcept;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes);
    // Reads one response (status line, headers, body by Content-Length, chunked or close).
    // A response to HEAD has no body: pass head = true.
    std::optional<HttpResponse> read_response(std::chrono::milliseconds timeout = 10s,
                                              bool head = false);
    // What read_until_close saw: the bytes, and whether the peer closed (EOF or reset) before
    // the time ran out.
    struct UntilClose {
        std::string bytes;
        bool closed = false;
    };
    // Reads until the peer closes or the timeout passes.
    UntilClose read_until_close(std::chrono::milliseconds timeout = 10s);
    // Waits until the bytes received and not yet read hold the text, leaving them to be read;
    // false at close or timeout. For watching a streamed response as it arrives.
    bool wait_for_bytes(const std::string& text, std::chrono::milliseconds timeout = 10s);
    // Reads whatever arrives within the timeout (at least one byte unless closed/timeout).
    std::string read_some(std::chrono::milliseconds timeout = 10s);
    // True when the peer has closed (EOF or reset) within the timeout.
    bool wait_closed(std::chrono::milliseconds timeout = 10s);
    void shutdown_write();
    void close();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    bool peer_closed_ = false;  // the last fill ended on EOF or an error, not on the time
    std::string buf_;
};

// One request on a new connection to the agent (127.0.0.1:8000); nullopt on failure.
std::optional<HttpResponse> http_exchange(const std::string& raw_request,
                                          std::chrono::milliseconds timeout = 10s,
                                          std::uint16_t port = 8000);

// "GET path HTTP/1.1" with Host 127.0.0.1:8000, the extra header lines (each "Name: value")
// and Connection: close.
std::string get_request(const std::string& path, const std::vector<std::string>& extra = {},
                        const std::string& method = "GET");

}  // namespace testsupport
