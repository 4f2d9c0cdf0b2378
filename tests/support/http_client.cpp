/*
 * Sends raw bytes over a TCP connection and splits what comes back into HTTP responses. fill()
 * moves bytes from the socket into buf_, and the reading methods take them from there, so bytes
 * beyond one response stay for the next call. wait_closed() reads the socket itself but keeps what
 * it gets in the same buffer. A deadline is fixed once per call, so many small arrivals cannot
 * stretch a timeout. http_exchange() joins the steps for a single request on its own connection.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Lines are split at their first colon, so a value may hold colons itself. Lines without one are
// skipped, and repeated names are all kept in order. The last line needs no CRLF, since callers
// cut it off.
void parse_fields(const std::string& block,
                  std::vector<std::pair<std::string, std::string>>& out) {
    size_t pos = 0;
    while (pos < block.size()) {
        size_t eol = block.find("\r\n", pos);
        if (eol == std::string::npos) eol = block.size();
        std::string line = block.substr(pos, eol - pos);
        pos = eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        out.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
}

// Counts repeated fields, which header() hides by returning the first one.
std::size_t HttpResponse::count(const std::string& name) const {
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& f) {
        return strcasecmp(f.first.c_str(), name.c_str()) == 0;
    }));
}

// A colon in host selects IPv6. The host must be a numeric address, as inet_pton resolves no
// names. On failure fd_ is -1 and connected() is false.
TcpConn::TcpConn(std::uint16_t port, const std::string& host) {
    int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Without this, small successive sends could be held back and merged while earlier data is
    // unacknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpConn::~TcpConn() { close(); }

TcpConn::TcpConn(TcpConn&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) {
    // The descriptor has one owner; left in place, it would be closed by both destructors.
    other.fd_ = -1;
}

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        buf_ = std::move(other.buf_);
        other.fd_ = -1;
    }
    return *this;
}

// Safe to repeat, since fd_ becomes -1. Bytes already in buf_ stay readable.
void TcpConn::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The peer sees end of file, while its answer can still be read here.
void TcpConn::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool TcpConn::send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error return; SIGPIPE would by default end the test process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Appends what arrives before the deadline to buf_; false on close, error or timeout.
bool TcpConn::fill(Clock::time_point deadline) {
    // Cleared first, so that the early returns for a missing socket or a timeout do not count as a
    // close by the peer.
    peer_closed_ = false;
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Past the deadline this polls with 0, which still picks up bytes that are already waiting.
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
        peer_closed_ = true;
        return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
}

bool TcpConn::wait_for_bytes(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (buf_.find(text) == std::string::npos) {
        if (!fill(deadline)) return false;
    }
    return true;
}

// Parsing works with offsets into buf_ and erases nothing until the response is complete. A
// timeout therefore loses no bytes, and the call can be repeated from the start of the same
// response.
std::optional<HttpResponse> TcpConn::read_response(std::chrono::milliseconds timeout, bool head) {
    auto deadline = Clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
    }
    HttpResponse resp;
    std::string head_text = buf_.substr(0, end);
    size_t consumed = end + 4;
    size_t eol = head_text.find("\r\n");
    resp.status_line = head_text.substr(0, eol);
    // In "HTTP/1.1 200 OK" the code begins at offset 9 and ends before 12; a shorter line leaves
    // status at 0.
    if (resp.status_line.size() >= 12) resp.status = std::atoi(resp.status_line.c_str() + 9);
    if (eol != std::string::npos) parse_fields(head_text.substr(eol + 2), resp.headers);

    auto te = resp.header("Transfer-Encoding");
    auto cl = resp.header("Content-Length");
    // These responses end at the empty line even when they carry a Content-Length; waiting for a
    // body would run into the timeout. A 1xx response is returned by itself, so the final one
    // takes another call.
    bool no_body = head || resp.status == 204 || resp.status == 304 ||
                   (resp.status >= 100 && resp.status < 200);
    if (no_body) {
    } else if (te && te->find("chunked") != std::string::npos) {
        resp.chunked = true;
        size_t pos = consumed;
        for (;;) {
            size_t line_end;
            while ((line_end = buf_.find("\r\n", pos)) == std::string::npos) {
                if (!fill(deadline)) return std::nullopt;
            }
            // strtoul stops at the first non-hex character, so "1a;x=y" gives 26 and the chunk
            // extension is ignored.
            size_t size = std::strtoul(buf_.c_str() + pos, nullptr, 16);
            pos = line_end + 2;
            if (size == 0) {
                size_t tend;
                while ((tend = buf_.find("\r\n", pos)) == std::string::npos) {
                    if (!fill(deadline)) return std::nullopt;
                }
                // An empty line right after the zero chunk means no trailers: "0", CRLF, CRLF.
                if (tend == pos) {
                    pos += 2;
                    break;
                }
                // trailer fields up to an empty line
                while ((tend = buf_.find("\r\n\r\n", pos)) == std::string::npos) {
                    if (!fill(deadline)) return std::nullopt;
                }
                parse_fields(buf_.substr(pos, tend - pos), resp.trailers);
                pos = tend + 4;
                break;
            }
            // The extra 2 is the CRLF after the chunk data: a chunk of 5 bytes needs 7 in the
            // buffer, of which 5 go into the body.
            while (buf_.size() < pos + size + 2) {
                if (!fill(deadline)) return std::nullopt;
            }
            resp.body.append(buf_, pos, size);
            pos += size + 2;
        }
        consumed = pos;
    } else if (cl) {
        size_t len = std::strtoull(cl->c_str(), nullptr, 10);
        while (buf_.size() < consumed + len) {
            if (!fill(deadline)) return std::nullopt;
        }
        resp.body = buf_.substr(consumed, len);
        consumed += len;
    } else {
        // With no length given, the body is whatever arrives until the peer closes or the deadline
        // passes.
        while (fill(deadline)) {
        }
        resp.body = buf_.substr(consumed);
        consumed = buf_.size();
    }
    resp.raw = buf_.substr(0, consumed);
    buf_.erase(0, consumed);
    return resp;
}

TcpConn::UntilClose TcpConn::read_until_close(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    UntilClose out{std::move(buf_), peer_closed_};
    // A moved-from string has an unspecified value, so it is emptied explicitly before reuse.
    buf_.clear();
    return out;
}

// Buffered bytes are returned at once without touching the socket.
std::string TcpConn::read_some(std::chrono::milliseconds timeout) {
    if (buf_.empty()) fill(Clock::now() + timeout);
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
}

bool TcpConn::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (fd_ < 0) return true;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return true;
        // Pending data has to be drained before end of file shows up; it is kept for later reads.
        buf_.append(tmp, static_cast<size_t>(n));
    }
}

std::optional<HttpResponse> http_exchange(const std::string& raw_request,
                                          std::chrono::milliseconds timeout, std::uint16_t port) {
    TcpConn c(port);
    if (!c.connected() || !c.send(raw_request)) return std::nullopt;
    // The request text itself tells whether a body may follow. The timeout covers only the
    // reading, not the connect or the send.
    bool head = raw_request.rfind("HEAD ", 0) == 0;
    return c.read_response(timeout, head);
}

// The extra lines must come without CRLF, which is added here. The Host port is fixed at 8000,
// whatever port the request is sent to.
std::string get_request(const std::string& path, const std::vector<std::string>& extra,
                        const std::string& method) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n";
    for (const auto& h : extra) r += h + "\r\n";
    r += "Connection: close\r\n\r\n";
    return r;
}

}  // namespace testsupport
