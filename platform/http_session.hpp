#pragma once
// Inside the server: the session that reads one connection's requests and runs their
// handlers (http_connection.cpp), and the response writer that frames each answer on that
// connection (http_response.cpp).
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_request_parser.hpp"
#include "platform/idle_watch.hpp"
#include "platform/http_types.hpp"
#include "platform/socket_api.hpp"
#include "platform/socket_wait.hpp"

namespace platform::http::connection_detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t sniff_len = 512;
constexpr std::size_t header_buffer = 2048;   // body bytes held before the header is fixed
constexpr std::size_t wire_buffer = 16384;    // output gathered before a send

using net::socket_handle;

// A blocking call on a socket that another thread's send_now() holds non-blocking for a
// moment (Windows) finds it would block: it then waits as the blocking call would have.
bool wait_after(int err, bool for_write, socket_handle fd);
// Sends all n bytes, waiting for room as needed; false on failure.
bool send_all(socket_handle fd, const char* p, std::size_t n);

// The socket as a blocking stream for the parser.
class FdStream {
public:
    explicit FdStream(socket_handle fd) : fd_(fd) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        auto it = boost::asio::buffer_sequence_begin(buffers);
        boost::asio::mutable_buffer b = *it;
        for (;;) {
            std::ptrdiff_t n = net::recv_some(fd_, static_cast<char*>(b.data()), b.size());
            const int err = n < 0 ? net::last_error() : 0;
            if (n < 0 && (net::interrupted(err) || wait_after(err, false, fd_))) continue;
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (n < 0) {
                ec = boost::system::error_code(err, boost::system::system_category());
                return 0;
            }
            return static_cast<std::size_t>(n);
        }
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    socket_handle fd_;
};

// The connection handed over to a handler (ResponseWriter::take_over); owns the socket.
class FdConnection final : public Connection {
public:
    explicit FdConnection(socket_handle fd) : fd_(fd) {}
    ~FdConnection() override { net::close_socket(fd_); }
    std::ptrdiff_t read(char* data, std::size_t size) override {
        for (;;) {
            std::ptrdiff_t n = net::recv_some(fd_, data, size);
            if (n < 0) {
                const int err = net::last_error();
                if (net::interrupted(err) || wait_after(err, false, fd_)) continue;
            }
            return n;
        }
    }
    bool write(std::string_view data) override { return send_all(fd_, data.data(), data.size()); }
    void shutdown() override { net::shutdown_both(fd_); }

private:
    socket_handle fd_;
};

class Session;
struct Slot;

// The writer of one request's answer: holds the head until the first body bytes (or the end)
// fix it, then frames the body by its length, in chunks or until the close.
class Response final : public ResponseWriter {
public:
    Response(Session& s, const Request& r, Slot& slot);
    Headers& header() override { return header_; }
    Headers& trailers() override { return trailers_; }
    void write_header(int status) override;
    bool write(std::string_view data) override;
    bool flush() override;
    void abort() override;
    Takeover take_over() override;
    void set_nonblocking(bool on) override { nonblocking_ = on; }
    std::size_t pending() const override { return blocked_ ? out_.size() : 0; }
    bool drain() override;
    net::socket_handle socket() const override;
    std::shared_ptr<Deferred> defer() override;
    void end() override;

    // After the handler: completes the response. False when the connection must close.
    bool finish();
    bool taken() const { return taken_; }
    bool aborted() const { return aborted_; }
    bool header_sent() const { return header_sent_; }
    bool deferred() const { return deferred_; }

private:
    void commit(bool final);
    void emit(std::string_view data);
    void emit_body(std::string_view data);
    bool send_out();
    // Sends out_ and then the pieces given, as one write where the system allows; in
    // non-blocking mode what the connection does not take waits in out_.
    bool send_with(std::string_view a, std::string_view b, std::string_view c);
    // False while non-blocking output waits for room: new bytes then only queue up.
    bool may_send() const { return !(blocked_ && nonblocking_); }

    Session& s_;
    const Request& req_;
    Slot& slot_;
    bool head_;
    Headers header_;
    Headers trailers_;
    int status_ = 0;
    // Read by the handler's thread while another thread writes the answer.
    std::atomic<bool> header_sent_{false};
    std::string pending_;
    enum class Framing { none, length, chunked, until_close } framing_ = Framing::none;
    long long declared_ = -1;
    long long written_ = 0;
    bool close_after_ = false;
    bool failed_ = false;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> taken_{false};
    bool nonblocking_ = false;  // writes never wait; see set_nonblocking()
    bool deferred_ = false;     // another thread completes the response
    bool ended_ = false;
    bool blocked_ = false;      // out_ holds bytes the connection did not take
    bool closing_ = false;      // aborted: the connection closes once out_ has been sent
    std::string out_;
};

// One request and its response, kept while another thread completes a deferred response.
struct Slot : Deferred, std::enable_shared_from_this<Slot> {
    Request req;
    std::optional<Response> resp;

    void done() override {
        {
            std::lock_guard<std::mutex> hold(lock);
            finished = true;
        }
        changed.notify_all();
    }
    bool is_done() {
        std::lock_guard<std::mutex> hold(lock);
        return finished;
    }
    // True once done() has been called, waiting up to timeout for it.
    bool wait_done(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, timeout, [this] { return finished; });
    }

    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
};

// One connection: its requests one after another, each answered before the next is served;
// between requests it may wait in an event loop (IdleConnection): the server's own
// (IdleWatch) or the one that completes a deferred answer.
class Session final : public IdleConnection {
public:
    Session(socket_handle fd, std::string remote, const Handler& handler, const QuickHandler* quick,
            IdleWatch* watch)
        : fd_(fd), remote_(std::move(remote)), handler_(handler), quick_(quick), watch_(watch),
          stream_(fd) {}

    void run();

    // While parked, on the event loop's thread.
    socket_handle socket() const override { return fd_; }
    Outcome serve_ready() override;
    void release() override { hand_back(Parked::resume); }

private:
    friend class Response;
    enum class Step { next, close, taken };
    enum class Parked { no, watched, resume, close };
    // What became of a request served on an event loop.
    enum class Quick { served, incomplete, declined, deferred, moved, resume, close };
    Step serve_one();
    // Serves the whole request head at the start of the buffer on an event loop, when the
    // quick handler takes it.
    Quick serve_quick_one();
    void start_parser();
    // Moves the parsed head into req and checks it; the error reply when it is refused.
    std::optional<std::string> take_request(Request& req);
    Step run_handler(std::shared_ptr<Slot> slot);
    // Logs the exception being handled: its text (or "unknown failure") and the stack.
    void log_panic() const;
    // Hands the connection to an event loop (the one the deferred response names, or the
    // server's own, into_watch), and sleeps until it comes back; false when it is to be closed.
    bool park(std::function<bool(IdleConnection&)> hook, bool into_watch);
    Outcome hand_back(Parked how);
    void reply_error(std::string_view status_and_reason);
    void linger();
    void read_head(boost::system::error_code& ec);
    std::ptrdiff_t read_body(char* data, std::size_t size);
    bool drain_body();
    bool client_gone(int timeout_ms) const;
    // Waits for the deferred response to the previous request; gone: the browser's
    // connection has ended. False when the connection is to be closed.
    bool settle(bool gone);

    socket_handle fd_;
    std::string remote_;
    const Handler& handler_;
    const QuickHandler* quick_;
    IdleWatch* watch_;  // the server's event loops; nullptr without them
    FdStream stream_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    bool expect_continue_ = false;
    bool sent_continue_ = false;
    bool body_error_ = false;
    Response* current_ = nullptr;
    std::shared_ptr<Slot> in_flight_;  // a deferred response not yet done
    std::mutex wire_lock_;  // one write to the connection at a time
    std::mutex park_lock_;
    std::condition_variable park_changed_;
    Parked parked_ = Parked::no;
    bool in_watch_ = false;  // watched by watch_ (under park_lock_)
};

}  // namespace platform::http::connection_detail
