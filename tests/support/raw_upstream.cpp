/*
 * Listens on a loopback port and gives every accepted connection its own thread, which reads
 * requests one at a time, records each and passes it to the script. UpstreamConn keeps received
 * bytes in buf_ and cuts requests off its front, so bytes read too early stay there for the next
 * request. The acceptor, the connection threads and the test share the record, the counters and
 * the descriptor list under lock_, and changed_ wakes the waiting test calls. A script runs
 * without that lock, so it may block while the test looks at what has arrived.
 */
#include "tests/support/raw_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace testsupport {
namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        // Header names compare without regard to case, and the first match wins; count() shows
        // whether a name was repeated.
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
}

std::size_t ReceivedRequest::count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += strcasecmp(k.c_str(), name.c_str()) == 0 ? 1 : 0;
    return n;
}

void Gate::open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    opened_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    // open_ stays set, so a wait that begins after open() returns at once rather than missing the
    // signal.
    return opened_.wait_for(hold, timeout, [this] { return open_; });
}

bool UpstreamConn::send(std::string_view bytes) {
    while (!bytes.empty() && !closed_) {
        // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL
        // makes a vanished peer an error return instead of a SIGPIPE that would end the test
        // process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return !closed_;
}

void UpstreamConn::close() {
    if (closed_) return;
    // Only shuts the socket down. The descriptor stays allocated until serve() closes it, so its
    // number cannot be reused while open_fds_ still lists it.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

// Blocks until at least one byte is added to buf_. False covers both an orderly end and a socket
// error; callers treat them alike.
bool UpstreamConn::fill() {
    char tmp[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }
}

bool UpstreamConn::wait_peer_closed(std::chrono::milliseconds timeout) {
    // A fixed deadline keeps a peer that goes on sending from extending the wait. Bytes that
    // arrive meanwhile go to buf_, where a later read_request finds them.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // poll has reported the socket ready, so this recv does not block: it either takes data
        // and the wait goes on, or finds the end of the connection.
        if (!fill()) {
            peer_closed_ = true;
            return true;
        }
    }
}

std::optional<ReceivedRequest> UpstreamConn::read_request(Hold hold) {
    size_t end;
    // Searches all of buf_ after each fill, because the blank line may be split between two reads.
    // A request already buffered is found without touching the socket.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    ReceivedRequest req;
    const std::string head = buf_.substr(0, end);
    size_t pos = head.find("\r\n");
    req.request_line = head.substr(0, pos);
    // pos stands on the line end before the next header. With "GET / HTTP/1.1\r\nHost: a", pos is
    // 14, the line starts at 16 and no further line end is found, so "Host: a" runs to the end of
    // head and the loop stops.
    while (pos != std::string::npos && pos < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        pos = next;
    }
    req.raw = buf_.substr(0, end + 4);
    // From here buf_ starts at the first body byte, which read_body relies on, whether it runs now
    // or later through read_held_body.
    buf_.erase(0, end + 4);
    const auto expect = req.header("Expect");
    const bool has_body = req.header("Transfer-Encoding") || req.header("Content-Length");
    const bool expects = expect && strcasecmp(expect->c_str(), "100-continue") == 0;
    if (has_body && (hold == Hold::all || (hold == Hold::expect_continue && expects))) {
        // The copy keeps the headers that read_held_body needs to find the body's length. Until
        // that call, the body is still at the front of the connection's unread bytes.
        held_ = req;
        req.body_held = true;
        return req;
    }
    if (!read_body(req)) return std::nullopt;
    return req;
}

std::optional<std::string> UpstreamConn::read_held_body() {
    if (!held_) return std::nullopt;
    ReceivedRequest req = std::move(*held_);
    // Cleared before reading, so a second call gives nullopt and serve() does not try to pass over
    // the same body again.
    held_.reset();
    if (!read_body(req)) return std::nullopt;
    return req.body;
}

bool UpstreamConn::read_body(ReceivedRequest& req) {
    // Counts the body bytes parsed at the front of buf_. It is an offset, not a pointer, because
    // fill() may move the buffer. For "5\r\nhello\r\n0\r\n\r\n" it goes 3, 10, 13, 15.
    size_t consumed = 0;
    auto te = req.header("Transfer-Encoding");
    auto cl = req.header("Content-Length");
    if (te && te->find("chunked") != std::string::npos) {
        for (;;) {
            size_t line_end;
            while ((line_end = buf_.find("\r\n", consumed)) == std::string::npos) {
                if (!fill()) return false;
            }
            // Parsing stops at the first character that is not a hex digit, so a chunk extension
            // is ignored: "1a;x" gives 26.
            const size_t size = std::strtoul(buf_.c_str() + consumed, nullptr, 16);
            consumed = line_end + 2;
            if (size == 0) {
                size_t tend;
                while ((tend = buf_.find("\r\n", consumed)) == std::string::npos) {
                    if (!fill()) return false;
                }
                // After the zero chunk, an immediate line end means no trailers; otherwise the
                // trailers run up to the next blank line. They go into raw but not into headers.
                if (tend != consumed) {
                    while ((tend = buf_.find("\r\n\r\n", consumed)) == std::string::npos) {
                        if (!fill()) return false;
                    }
                    consumed = tend + 4;
                } else {
                    consumed += 2;
                }
                break;
            }
            while (buf_.size() < consumed + size + 2) {
                if (!fill()) return false;
            }
            req.body.append(buf_, consumed, size);
            consumed += size + 2;
        }
    } else if (cl) {
        const size_t len = std::strtoull(cl->c_str(), nullptr, 10);
        while (buf_.size() < len) {
            if (!fill()) return false;
        }
        req.body = buf_.substr(0, len);
        consumed = len;
    }
    // Only the parsed bytes leave the buffer; what follows belongs to the next request. Without
    // either length header consumed is 0 and nothing is taken.
    req.raw += buf_.substr(0, consumed);
    buf_.erase(0, consumed);
    return true;
}

RawUpstream::RawUpstream(UpstreamScript script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port lets the kernel choose a free one, which getsockname reads back below, so
    // several servers can run at once.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
        std::perror("raw upstream: bind/listen");
        std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since accept_loop uses the listening socket at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawUpstream::~RawUpstream() {
    // Set before any shutdown, so that reads ended by this destructor are not counted as peer
    // closes. The acceptor is joined first, after which threads_ no longer grows.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Wakes threads blocked in recv. The lock must be released before the joins below, because
        // serve() takes it on its way out.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
}

std::string RawUpstream::url(const std::string& suffix) const {
    return "http://127.0.0.1:" + std::to_string(port_) + suffix;
}

void RawUpstream::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping_) {
            ::close(fd);
            return;
        }
        const std::size_t index = static_cast<std::size_t>(accepts_.fetch_add(1));
        // Held over both steps, so the descriptor is listed before the new thread can try to
        // remove it.
        std::lock_guard<std::mutex> hold(lock_);
        open_fds_.push_back(fd);
        threads_.emplace_back([this, index, fd] { serve(index, fd); });
    }
}

// serve() loads this value before it blocks for a request, so a connection already waiting applies
// the old value to its next one.
void RawUpstream::hold_bodies(UpstreamConn::Hold hold) { hold_ = hold; }

void RawUpstream::serve(std::size_t index, int fd) {
    UpstreamConn conn(fd);
    for (;;) {
        auto req = conn.read_request(hold_.load());
        if (!req) {
            std::lock_guard<std::mutex> hold(lock_);
            if (!stopping_) ++peer_closes_;
            changed_.notify_all();
            break;
        }
        req->connection = index;
        std::size_t position = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // An index rather than a reference, because other connections may append to requests_
            // and move its elements while the script runs.
            position = requests_.size();
            requests_.push_back(*req);
            changed_.notify_all();
        }
        script_(conn, *req);
        if (conn.holds_body() && !conn.closed()) {
            // Answered before the body: read it and pass over it, as a server that keeps the
            // connection must; the next request follows it.
            auto body = conn.read_held_body();
            std::lock_guard<std::mutex> hold(lock_);
            if (!body) {
                if (!stopping_) ++peer_closes_;
                changed_.notify_all();
                break;
            }
            requests_[position].discarded_body = std::move(*body);
            changed_.notify_all();
        }
        // Tested before closed(), so a peer close that the script saw is counted even when the
        // script then closed its own side.
        if (conn.peer_closed()) {
            std::lock_guard<std::mutex> hold(lock_);
            ++peer_closes_;
            changed_.notify_all();
            break;
        }
        if (conn.closed()) break;
    }
    // Unlisting and closing happen under one lock, so the destructor cannot shut down a descriptor
    // number that has since been reused.
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it) {
        if (*it == fd) {
            open_fds_.erase(it);
            break;
        }
    }
    ::close(fd);
}

int RawUpstream::peer_closes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return peer_closes_;
}

std::vector<ReceivedRequest> RawUpstream::requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

bool RawUpstream::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    // Counts all requests since construction, so a test waiting for further ones passes the new
    // total.
    return changed_.wait_for(hold, timeout, [&] { return requests_.size() >= count; });
}

bool RawUpstream::wait_peer_closes(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return peer_closes_ >= count; });
}

std::string answer(const std::string& status, const std::vector<std::string>& headers,
                   const std::string& body) {
    std::string out = status + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    // Always added, so headers should not carry a Content-Length. The body "hi" gives
    // "Content-Length: 2".
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

std::string chunk(std::string_view data) {
    char size[24];
    // The size is in hex: 26 bytes give "1a". Empty data gives "0\r\n\r\n", which ends the body.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out = size;
    out += data;
    out += "\r\n";
    return out;
}

namespace upstream_scripts {

UpstreamScript reply(std::string bytes) {
    return [bytes = std::move(bytes)](UpstreamConn& conn, const ReceivedRequest&) { conn.send(bytes); };
}

UpstreamScript wait_for_close() {
    return [](UpstreamConn& conn, const ReceivedRequest&) {
        // If the peer is still there after 20 s, the connection stays open and serve() goes on to
        // the next request.
        if (conn.wait_peer_closed(20s)) conn.close();
    };
}

}  // namespace upstream_scripts

}  // namespace testsupport
