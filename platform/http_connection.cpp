// One connection of the HTTP server: reads requests one after another, runs the handler
// for each, and frames its answer.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/content_sniff.hpp"
#include "platform/http_date.hpp"
#include "platform/http_request_parser.hpp"
#include "platform/request_checks.hpp"
#include "platform/http_server.hpp"
#include "platform/http_tokens.hpp"
#include "platform/log.hpp"
#include "platform/socket_api.hpp"
#include "platform/socket_wait.hpp"
#include "platform/stack_trace.hpp"
#include "platform/url.hpp"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t sniff_len = 512;
constexpr std::size_t header_buffer = 2048;   // body bytes held before the header is fixed
constexpr std::size_t wire_buffer = 16384;    // output gathered before a send
constexpr std::size_t max_drain = 256 * 1024; // unread request body discarded to keep the connection

using net::socket_handle;

// A blocking call on a socket that another thread's send_now() holds non-blocking for a
// moment (Windows) finds it would block: it then waits as the blocking call would have.
bool wait_after(int err, bool for_write, socket_handle fd) {
    if (!net::would_block(err)) return false;
    const auto r = for_write ? net::wait_writable(fd, -1) : net::wait_readable(fd, -1);
    return r == net::Readiness::ready;
}

bool send_all(socket_handle fd, const char* p, std::size_t n) {
    while (n > 0) {
        std::ptrdiff_t w = net::send_some(fd, p, n);
        if (w < 0) {
            const int err = net::last_error();
            if (net::interrupted(err) || wait_after(err, true, fd)) continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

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

void append_sanitized(std::string& out, std::string_view value) {
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool body_allowed_for(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

// The reply to a request line whose version the parser refused: 505 for a well-formed
// line of another major version, 400 for the HTTP/2 connection preface and anything else.
std::string version_error_reply(const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    std::string_view line = text.substr(0, text.find("\r\n"));
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return "400 Bad Request";
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) ||
        version[6] != '.' || !digit(version[7])) {
        return "400 Bad Request";
    }
    if (method == "PRI" && target == "*" && version == "HTTP/2.0") return "400 Bad Request";
    if (version[5] != '1') return "505 HTTP Version Not Supported: unsupported protocol version";
    return "400 Bad Request";
}

class Session;
struct Slot;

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

class Session final : public IdleConnection {
public:
    Session(socket_handle fd, std::string remote, const Handler& handler, const QuickHandler* quick)
        : fd_(fd), remote_(std::move(remote)), handler_(handler), quick_(quick), stream_(fd) {}

    void run();

    // While parked, on the event loop's thread.
    socket_handle socket() const override { return fd_; }
    Outcome serve_ready() override;
    void release() override { hand_back(Parked::resume); }

private:
    friend class Response;
    enum class Step { next, close, taken };
    enum class Parked { no, watched, resume, close };
    Step serve_one();
    void start_parser();
    // Moves the parsed head into req and checks it; the error reply when it is refused.
    std::optional<std::string> take_request(Request& req);
    Step run_handler(std::shared_ptr<Slot> slot);
    // Hands the connection to the event loop named by the deferred response, and sleeps until
    // it comes back; false when it is to be closed.
    bool park();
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
};

Response::Response(Session& s, const Request& r, Slot& slot)
    : s_(s), req_(r), slot_(slot), head_(r.method == "HEAD") {}

void Response::write_header(int status) {
    if (status_ != 0 || taken_ || aborted_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
}

void Response::emit(std::string_view data) {
    out_.append(data);
    if (out_.size() >= wire_buffer && may_send()) send_out();
}

bool Response::send_out() { return send_with({}, {}, {}); }

bool Response::send_with(std::string_view a, std::string_view b, std::string_view c) {
    if (failed_) {
        out_.clear();
        return false;
    }
    std::lock_guard<std::mutex> hold(s_.wire_lock_);
    std::string_view pieces[4] = {out_, a, b, c};
    std::size_t first = 0;
    for (;;) {
        while (first < 4 && pieces[first].empty()) ++first;
        if (first == 4) {
            out_.clear();
            blocked_ = false;
            return true;
        }
        const std::ptrdiff_t n = net::send_now(s_.fd_, pieces + first, 4 - first);
        if (n < 0) {
            failed_ = true;
            out_.clear();
            return false;
        }
        std::size_t sent = static_cast<std::size_t>(n);
        while (sent > 0) {
            const std::size_t step = std::min(sent, pieces[first].size());
            pieces[first].remove_prefix(step);
            sent -= step;
            while (first < 4 && pieces[first].empty()) ++first;
        }
        if (first == 4) continue;
        if (nonblocking_) {
            if (n == 0 && pieces[0].size() == out_.size() && pieces[1].empty() &&
                pieces[2].empty() && pieces[3].empty()) {
                blocked_ = true;  // nothing moved and nothing new: out_ stays as it is
                return true;
            }
            std::string rest;
            rest.reserve(pieces[0].size() + pieces[1].size() + pieces[2].size() + pieces[3].size());
            for (const auto& p : pieces) rest.append(p);
            out_ = std::move(rest);
            blocked_ = true;
            return true;
        }
        if (n == 0 && net::wait_writable(s_.fd_, -1) == net::Readiness::failed) {
            failed_ = true;
            out_.clear();
            return false;
        }
    }
}

bool Response::drain() {
    if (taken_ || (aborted_ && !closing_)) return false;
    if (!blocked_) return !failed_;
    const bool ok = send_out();
    if (closing_ && (!ok || !blocked_)) {
        closing_ = false;
        out_.clear();
        net::shutdown_both(s_.fd_);
    }
    return ok;
}

net::socket_handle Response::socket() const { return s_.fd_; }

void Response::emit_body(std::string_view data) {
    if (data.empty()) return;
    switch (framing_) {
        case Framing::none:
            return;
        case Framing::length:
            if (written_ + static_cast<long long>(data.size()) > declared_) {
                failed_ = true;  // more than the declared length: never sent
                return;
            }
            break;
        case Framing::chunked: {
            char size_line[24];
            int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
            written_ += static_cast<long long>(data.size());
            const std::string_view line(size_line, static_cast<size_t>(n));
            if (data.size() >= wire_buffer && may_send()) {
                send_with(line, data, "\r\n");  // large pieces go out without a copy
                return;
            }
            emit(line);
            emit(data);
            emit("\r\n");
            return;
        }
        case Framing::until_close:
            break;
    }
    written_ += static_cast<long long>(data.size());
    if (data.size() >= wire_buffer && may_send()) {
        send_with(data, {}, {});
        return;
    }
    emit(data);
}

void Response::commit(bool final) {
    if (status_ == 0) status_ = 200;
    header_sent_ = true;
    const int code = status_;
    const bool allowed = body_allowed_for(code);

    std::string sniffed;
    if (!header_.has("Content-Type") && allowed && !pending_.empty()) {
        sniffed = sniff_content_type(std::string_view(pending_).substr(0, sniff_len));
    }
    header_.remove("Transfer-Encoding");
    const std::string* cl = header_.find("Content-Length");
    if (cl) {
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(cl->c_str(), &end, 10);
        if (cl->empty() || *end != '\0' || v < 0 || errno != 0) {
            header_.remove("Content-Length");
            cl = nullptr;
        } else {
            declared_ = v;
        }
    }
    std::string computed_length;
    if (final && !cl && allowed && (!head_ || !pending_.empty())) {
        declared_ = static_cast<long long>(pending_.size());
        computed_length = std::to_string(pending_.size());
    }
    bool chunked = false;
    if (head_ || !allowed) {
        framing_ = Framing::none;
    } else if (declared_ >= 0) {
        framing_ = Framing::length;
    } else if (req_.version_major == 1 && req_.version_minor >= 1) {
        framing_ = Framing::chunked;
        chunked = true;
    } else {
        framing_ = Framing::until_close;
        close_after_ = true;
    }

    const bool http11 = req_.version_major == 1 && req_.version_minor >= 1;
    bool keep_alive_10 = false;
    if (http11) {
        if (any_value_has_token(req_.headers, "Connection", "close")) close_after_ = true;
    } else {
        if (any_value_has_token(req_.headers, "Connection", "keep-alive")) {
            keep_alive_10 = true;
        } else {
            close_after_ = true;
        }
    }
    if (any_value_has_token(header_, "Connection", "close")) close_after_ = true;
    // A final answer before "100 Continue": the client may or may not send the body now, so
    // the connection ends with this response, and says so.
    if (s_.expect_continue_ && !s_.sent_continue_) close_after_ = true;
    // A 1.0 client keeps its connection only for an answer of known length.
    if (!http11 && framing_ == Framing::until_close) close_after_ = true;

    std::string head;
    head.reserve(256);
    head += "HTTP/1.1 ";
    head += std::to_string(code);
    head += ' ';
    std::string_view reason = status_text(code);
    if (reason.empty()) {
        head += "status code " + std::to_string(code);
    } else {
        head += reason;
    }
    head += "\r\n";
    for (const auto& [name, value] : header_.fields()) {
        head += name;
        head += ": ";
        append_sanitized(head, value);
        head += "\r\n";
    }
    if (!sniffed.empty()) head += "Content-Type: " + sniffed + "\r\n";
    if (!header_.has("Date")) head += "Date: " + http_date_now() + "\r\n";
    if (!computed_length.empty()) head += "Content-Length: " + computed_length + "\r\n";
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    if (close_after_ && http11 && !any_value_has_token(header_, "Connection", "close")) {
        head += "Connection: close\r\n";
    } else if (!close_after_ && keep_alive_10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    emit(head);
    std::string body = std::move(pending_);
    pending_.clear();
    emit_body(body);
}

bool Response::write(std::string_view data) {
    if (taken_ || aborted_ || failed_) return false;
    if (status_ == 0) write_header(200);
    if (!header_sent_) {
        pending_.append(data);
        if (pending_.size() > header_buffer) commit(false);
        return !failed_;
    }
    if (framing_ == Framing::none) return body_allowed_for(status_) || data.empty();
    emit_body(data);
    return !failed_;
}

bool Response::flush() {
    if (taken_ || aborted_) return false;
    if (!header_sent_) commit(false);
    return send_out();
}

void Response::abort() {
    if (taken_ || aborted_) return;
    // After the status the browser gets what was written so far, held in the buffers or not
    // yet framed, and then the close without the rest of the response.
    if (status_ != 0) {
        if (!header_sent_) commit(false);
        send_out();
    }
    aborted_ = true;
    if (nonblocking_ && blocked_ && !out_.empty() && !failed_) {
        closing_ = true;  // drain() sends the rest, then closes
        return;
    }
    out_.clear();
    net::shutdown_both(s_.fd_);
}

ResponseWriter::Takeover Response::take_over() {
    Takeover t;
    if (taken_ || aborted_) return t;
    if (header_sent_) send_out();
    taken_ = true;
    auto data = s_.buffer_.data();
    t.buffered.assign(static_cast<const char*>(data.data()), data.size());
    s_.buffer_.consume(data.size());
    t.conn = std::make_unique<FdConnection>(s_.fd_);
    return t;
}

std::shared_ptr<Deferred> Response::defer() {
    if (taken_ || aborted_ || deferred_ || req_.content_length != 0) return nullptr;
    // Only on a connection that stays open: the end of the response never depends on a close.
    const bool http11 = req_.version_major == 1 && req_.version_minor >= 1;
    if (!http11 || any_value_has_token(req_.headers, "Connection", "close")) return nullptr;
    deferred_ = true;
    return slot_.shared_from_this();
}

void Response::end() {
    if (ended_ || taken_ || aborted_) return;
    ended_ = true;
    if (status_ == 0) write_header(200);
    if (!header_sent_) commit(true);
    if (framing_ == Framing::chunked) {
        std::string end = "0\r\n";
        for (const auto& [name, value] : trailers_.fields()) {
            end += name;
            end += ": ";
            append_sanitized(end, value);
            end += "\r\n";
        }
        end += "\r\n";
        emit(end);
    }
    send_out();
}

bool Response::finish() {
    if (taken_) return false;
    if (aborted_) return false;
    end();
    if (framing_ == Framing::length && written_ < declared_) close_after_ = true;
    send_out();
    return !failed_ && !close_after_;
}

std::ptrdiff_t Session::read_body(char* data, std::size_t size) {
    if (!parser_ || parser_->is_done() || body_error_ || size == 0) return 0;
    if (current_ && (current_->taken() || current_->aborted())) return -1;
    if (expect_continue_ && !sent_continue_) {
        sent_continue_ = true;
        // Another thread may be writing the answer meanwhile.
        std::lock_guard<std::mutex> hold(wire_lock_);
        if (!(current_ && current_->header_sent())) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            send_all(fd_, cont.data(), cont.size());
        }
    }
    for (;;) {
        parser_->body_data = data;
        parser_->body_size = size;
        boost::system::error_code ec;
        bhttp::read_some(stream_, buffer_, *parser_, ec);
        std::size_t got = size - parser_->body_size;
        parser_->body_data = nullptr;
        parser_->body_size = 0;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (got > 0) return static_cast<std::ptrdiff_t>(got);
        if (ec) {
            body_error_ = true;
            return -1;
        }
        if (parser_->is_done()) return 0;
    }
}

// Reads until the request head is complete. A head that has not ended within
// max_request_head bytes fails with header_limit.
void Session::read_head(boost::system::error_code& ec) {
    std::size_t head = 0;  // head bytes the parser has taken so far
    for (;;) {
        ec = {};
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        head += used;
        if (!ec && parser_->is_header_done()) {
            if (head > max_request_head) ec = bhttp::error::header_limit;
            return;
        }
        if (ec && ec != bhttp::error::need_more) return;
        if (head + buffer_.size() >= max_request_head) {
            ec = bhttp::error::header_limit;
            return;
        }
        std::size_t want = std::min<std::size_t>(65536, max_request_head + 1 - head - buffer_.size());
        std::size_t got = stream_.read_some(buffer_.prepare(want), ec);
        buffer_.commit(got);
        if (ec == boost::asio::error::eof) {
            ec = buffer_.size() == 0 && !parser_->got_some() ? bhttp::error::end_of_stream
                                                              : bhttp::error::partial_message;
            return;
        }
        if (ec) return;
    }
}

bool Session::drain_body() {
    if (!parser_ || parser_->is_done()) return true;
    if (body_error_) return false;
    if (expect_continue_ && !sent_continue_) return false;  // the client may never send it
    char scratch[16384];
    std::size_t total = 0;
    while (!parser_->is_done()) {
        std::ptrdiff_t n = read_body(scratch, sizeof scratch);
        if (n < 0) return false;
        if (n == 0 && !parser_->is_done()) return false;
        total += static_cast<std::size_t>(n);
        if (total > max_drain) return false;
    }
    return true;
}

bool Session::client_gone(int timeout_ms) const { return net::peer_closed(fd_, timeout_ms); }

void Session::reply_error(std::string_view status_and_reason) {
    std::string msg = "HTTP/1.1 ";
    msg += status_and_reason;
    msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    msg += status_and_reason;
    send_all(fd_, msg.data(), msg.size());
    linger();
}

void Session::linger() {
    // Let the last response arrive before the close: stop sending, then read and pass over
    // what the client still sends for a short while, so that the close does not reset the
    // connection while the response is on its way.
    net::shutdown_write(fd_);
    char scratch[16384];
    for (int i = 0; i < 64; ++i) {
        if (net::wait_readable(fd_, 500) != net::Readiness::ready) break;
        if (net::recv_some(fd_, scratch, sizeof scratch) <= 0) break;
    }
}

void Session::start_parser() {
    parser_.emplace();
    // The head limit is enforced by read_head; the parser's own limit only backs it up.
    parser_->header_limit(static_cast<std::uint32_t>(2 * max_request_head));
    parser_->body_limit(boost::none);
    expect_continue_ = sent_continue_ = body_error_ = false;
}

Session::Step Session::serve_one() {
    start_parser();
    boost::system::error_code ec;
    read_head(ec);
    const bool gone = ec && (ec == boost::asio::error::eof || ec == bhttp::error::end_of_stream ||
                             ec == bhttp::error::partial_message ||
                             ec.category() == boost::system::system_category());
    if (in_flight_ && !settle(gone)) return Step::close;
    if (ec) {
        if (ec == bhttp::error::header_limit) {
            reply_error("431 Request Header Fields Too Large");
        } else if (ec == bhttp::error::bad_version) {
            reply_error(version_error_reply(buffer_));
        } else if (gone) {
            // The client went away or the connection broke: nothing to answer.
        } else {
            reply_error("400 Bad Request");
        }
        return Step::close;
    }
    auto slot = std::make_shared<Slot>();
    if (auto refused = take_request(slot->req)) {
        reply_error(*refused);
        return Step::close;
    }
    return run_handler(std::move(slot));
}

std::optional<std::string> Session::take_request(Request& req) {
    req.version_major = parser_->version / 10;
    req.version_minor = parser_->version % 10;
    req.method = std::move(parser_->method);
    req.target = std::move(parser_->target);
    // A body framed by anything but chunked alone (or by any coding on HTTP/1.0) has no length
    // the server can trust: what follows it must never be read as a next request.
    const TransferCoding coding = request_transfer_coding(parser_->fields);
    if (coding == TransferCoding::refused ||
        (coding == TransferCoding::chunked && (!parser_->chunked() || req.version_minor == 0))) {
        return "400 Bad Request";
    }
    int host_count = 0;
    for (auto& [name, value] : parser_->fields.fields()) {
        if (iequals(name, "Host")) {
            ++host_count;
            if (host_count == 1) req.host = value;
            continue;
        }
        req.headers.add(name, value);
    }
    parser_->fields.clear();
    if (host_count > 1 || (host_count == 1 && !valid_host_value(req.host))) return "400 Bad Request";
    if (host_count == 0 && req.version_minor >= 1) return "400 Bad Request: missing required Host header";
    UrlParseResult target = parse_request_target(req.target);
    if (!target.url || !valid_host_value(target.url->host)) return "400 Bad Request";
    req.path = target.url->path;
    req.raw_path = target.url->raw_path;
    req.raw_query = target.url->raw_query;
    if (!target.url->host.empty()) req.host = target.url->host;
    if (parser_->chunked()) {
        req.content_length = -1;
    } else if (auto len = parser_->content_length()) {
        req.content_length = static_cast<long long>(*len);
    }
    expect_continue_ = req.version_minor >= 1 && req.content_length != 0 &&
                       any_value_has_token(req.headers, "Expect", "100-continue");
    req.remote_addr = remote_;
    req.read_body = [this](char* data, std::size_t size) { return read_body(data, size); };
    req.client_gone = [this] { return client_gone(0); };
    req.wait_client_gone = [this](int timeout_ms) { return client_gone(timeout_ms); };
    return std::nullopt;
}

Session::Step Session::run_handler(std::shared_ptr<Slot> slot) {
    Request& req = slot->req;
    slot->resp.emplace(*this, req, *slot);
    Response& resp = *slot->resp;
    current_ = &resp;
    try {
        handler_(resp, req);
    } catch (const std::exception& e) {
        current_ = nullptr;
        if (resp.taken()) return Step::taken;
        log::line("http: panic serving " + remote_ + ": " + e.what() + "\n" + stack_trace(65536));
        if (resp.deferred()) {
            in_flight_ = slot;
            settle(true);
        }
        return Step::close;
    } catch (...) {
        current_ = nullptr;
        if (resp.taken()) return Step::taken;
        log::line("http: panic serving " + remote_ + ": unknown failure\n" + stack_trace(65536));
        if (resp.deferred()) {
            in_flight_ = slot;
            settle(true);
        }
        return Step::close;
    }
    current_ = nullptr;
    if (resp.taken()) return Step::taken;
    if (resp.deferred()) {
        // Completed by another thread; the next request is read meanwhile.
        in_flight_ = std::move(slot);
        return Step::next;
    }
    const bool keep = resp.finish();
    if (keep && drain_body()) return Step::next;
    // A body left unread (too long to pass over, or never asked for with "100 Continue") is
    // never taken for a next request: the connection ends after the response.
    if (!resp.aborted() && !parser_->is_done() && !body_error_) linger();
    return Step::close;
}

bool Session::park() {
    {
        std::lock_guard<std::mutex> hold(park_lock_);
        parked_ = Parked::watched;
    }
    // The hook may hand the connection on at once: from here on the loop owns the session.
    std::function<bool(IdleConnection&)> hook = in_flight_->park;
    if (!hook(*this)) {
        std::lock_guard<std::mutex> hold(park_lock_);
        parked_ = Parked::no;
        return true;
    }
    std::unique_lock<std::mutex> hold(park_lock_);
    park_changed_.wait(hold, [this] { return parked_ != Parked::watched; });
    const bool keep = parked_ == Parked::resume;
    parked_ = Parked::no;
    return keep;
}

IdleConnection::Outcome Session::hand_back(Parked how) {
    // The thread may end the session as soon as it wakes: nothing touches it after this.
    std::lock_guard<std::mutex> hold(park_lock_);
    parked_ = how;
    park_changed_.notify_one();
    return Outcome::released;
}

IdleConnection::Outcome Session::serve_ready() {
    // The browser left or sent ahead while a response is still on its way: the thread's
    // blocking path sorts that out.
    if (in_flight_ && !in_flight_->is_done()) return hand_back(Parked::resume);
    const std::size_t want = 16384;
    const std::ptrdiff_t n = net::recv_now(fd_, static_cast<char*>(buffer_.prepare(want).data()), want);
    if (n < 0 && net::would_block(net::last_error())) return Outcome::watching;
    if (n <= 0) return hand_back(Parked::resume);  // the end or a failure: the thread sees it again
    buffer_.commit(static_cast<std::size_t>(n));
    if (in_flight_ && !settle(false)) return hand_back(Parked::close);

    // Only a whole head with no body is served here; the thread parses anything else again
    // from the same bytes.
    start_parser();
    boost::system::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    if (ec || !parser_->is_header_done() || used > max_request_head || parser_->chunked() ||
        parser_->content_length().value_or(0) != 0) {
        return hand_back(Parked::resume);
    }
    auto slot = std::make_shared<Slot>();
    if (take_request(slot->req)) return hand_back(Parked::resume);
    Request& req = slot->req;
    slot->resp.emplace(*this, req, *slot);
    Response& resp = *slot->resp;
    current_ = &resp;
    bool served = false;
    try {
        served = (*quick_)(resp, req);
    } catch (...) {
        current_ = nullptr;
        std::string what = "unknown failure";
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        log::line("http: panic serving " + remote_ + ": " + what + "\n" + stack_trace(65536));
        if (resp.deferred()) in_flight_ = std::move(slot);  // the thread settles it, then closes
        return hand_back(Parked::close);
    }
    current_ = nullptr;
    if (!served) return hand_back(Parked::resume);
    buffer_.consume(used);
    if (!resp.deferred()) {
        const bool keep = resp.finish();
        if (!keep) return hand_back(Parked::close);
    } else {
        in_flight_ = std::move(slot);
    }
    // Bytes sent ahead: the thread serves them once this response is done.
    if (buffer_.size() > 0) return hand_back(Parked::resume);
    return Outcome::watching;
}

bool Session::settle(bool gone) {
    std::shared_ptr<Slot> slot = std::move(in_flight_);
    bool told = false;
    auto tell_gone = [&] {
        if (told) return;
        told = true;
        if (slot->on_gone) slot->on_gone();
    };
    if (gone) tell_gone();
    // While waiting, the browser may still go away (a pipelined request read ahead).
    while (!slot->wait_done(std::chrono::milliseconds(50))) {
        if (!told && client_gone(0)) tell_gone();
    }
    slot->on_gone = nullptr;  // lets go of what the handler left there
    Response& resp = *slot->resp;
    resp.set_nonblocking(false);
    const bool keep = resp.finish();
    return keep && !gone && !told;
}

void Session::run() {
    for (;;) {
        Step step = serve_one();
        if (step == Step::taken) return;  // the connection belongs to the handler now
        if (step == Step::close) break;
        // Between requests with nothing read ahead, an event loop may watch the connection.
        if (quick_ && in_flight_ && in_flight_->park && buffer_.size() == 0 && !park()) break;
    }
    if (in_flight_) settle(true);
    net::close_socket(fd_);
}

}  // namespace

void serve_connection(net::socket_handle fd, const std::string& remote_addr, const Handler& handler,
                      const QuickHandler* quick) {
    Session session(fd, remote_addr, handler, quick);
    session.run();
}

}  // namespace platform::http
