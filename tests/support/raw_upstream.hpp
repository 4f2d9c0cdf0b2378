#pragma once
// A scripted HTTP/1 test server on 127.0.0.1: it records the exact bytes of every request it
// receives, counts the connections it accepts, and answers as the test's script says (any
// bytes, in pieces, slowly, cut off, or not at all).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct ReceivedRequest {
    std::size_t connection = 0;  // accept order of the connection it came on, from 0
    std::string raw;             // every byte of the request as received
    std::string request_line;    // without its line end
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;            // de-chunked
    // The head was handed to the script before its body (RawUpstream::hold_bodies); body is
    // then empty.
    bool body_held = false;
    // A held body the script did not read, read and passed over after its answer.
    std::optional<std::string> discarded_body;

    std::optional<std::string> header(const std::string& name) const;
    std::size_t count(const std::string& name) const;
};

// A one-shot signal between a test and a script.
class Gate {
public:
    void open();
    // True when opened within the timeout.
    bool wait(std::chrono::milliseconds timeout = 10s) const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable opened_;
    bool open_ = false;
};

// One accepted connection, as the script sees it.
class UpstreamConn {
public:
    explicit UpstreamConn(int fd) : fd_(fd) {}
    bool send(std::string_view bytes);
    // Closes the connection at once (the script then ends the connection's loop).
    void close();
    bool closed() const { return closed_; }
    bool peer_closed() const { return peer_closed_; }
    // Waits until the other side closes the connection; true when it did.
    bool wait_peer_closed(std::chrono::milliseconds timeout = 10s);

    // Which request bodies stay on the connection when the head is handed over.
    enum class Hold { none, expect_continue, all };
    // Reads one request; nullopt when the peer closed or broke the connection. A request with
    // a body that `hold` names comes without it; the body stays for read_held_body.
    std::optional<ReceivedRequest> read_request(Hold hold = Hold::none);
    // The body of the request last handed over without it (after sending "100 Continue", say);
    // nullopt when the connection ended first or no body is held.
    std::optional<std::string> read_held_body();
    bool holds_body() const { return held_.has_value(); }
    int fd() const { return fd_; }

private:
    bool fill();
    bool read_body(ReceivedRequest& req);
    std::optional<ReceivedRequest> held_;
    int fd_;
    bool closed_ = false;
    bool peer_closed_ = false;
    std::string buf_;
};

// Called for each request on the connection's own thread; sends the answer (or not).
using UpstreamScript = std::function<void(UpstreamConn&, const ReceivedRequest&)>;

class RawUpstream {
public:
    explicit RawUpstream(UpstreamScript script);
    ~RawUpstream();
    RawUpstream(const RawUpstream&) = delete;
    RawUpstream& operator=(const RawUpstream&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by the suffix.
    std::string url(const std::string& suffix = "") const;

    // From now on, a request with a body that `hold` names reaches the script before its
    // body (expect_continue: as a server honouring "Expect: 100-continue" sees it): the script
    // may read the body (after "100 Continue", say), or answer at once; a body it leaves is
    // read and passed over.
    void hold_bodies(UpstreamConn::Hold hold);

    int accepts() const { return accepts_.load(); }
    // Connections that the other side closed.
    int peer_closes() const;
    std::vector<ReceivedRequest> requests() const;
    bool wait_requests(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
    bool wait_peer_closes(int count, std::chrono::milliseconds timeout = 10s) const;

private:
    void accept_loop();
    void serve(std::size_t index, int fd);

    UpstreamScript script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepts_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<UpstreamConn::Hold> hold_{UpstreamConn::Hold::none};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedRequest> requests_;
    std::vector<int> open_fds_;
    int peer_closes_ = 0;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A whole answer with Content-Length: the status line "HTTP/1.1 CODE REASON", the header
// lines (each "Name: value") and the body.
std::string answer(const std::string& status, const std::vector<std::string>& headers,
                   const std::string& body);
// One chunk of a chunked body ("" gives the last chunk without trailers).
std::string chunk(std::string_view data);

namespace upstream_scripts {
// The same bytes for every request.
UpstreamScript reply(std::string bytes);
// Nothing; waits until the other side closes the connection.
UpstreamScript wait_for_close();
}  // namespace upstream_scripts

}  // namespace testsupport
