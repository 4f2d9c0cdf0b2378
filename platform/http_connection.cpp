// One connection of the HTTP server: reads requests one after another, runs the handler
// for each, and frames its answer.
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "platform/http_server.hpp"
#include "platform/http_session.hpp"
#include "platform/http_tokens.hpp"
#include "platform/log.hpp"
#include "platform/request_checks.hpp"
#include "platform/stack_trace.hpp"
#include "platform/url.hpp"

namespace platform::http {
namespace connection_detail {
namespace {

constexpr std::size_t max_drain = 256 * 1024; // unread request body discarded to keep the connection
constexpr std::size_t quick_head = 16384;      // longest start of a head an event loop waits on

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

}  // namespace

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
// max_request_head bytes fails with header_limit; one with a line ended by a bare LF fails
// with bad_line_ending as soon as that line is in, however long the head.
void Session::read_head(boost::system::error_code& ec) {
    std::size_t head = 0;     // head bytes the parser has taken so far
    std::size_t scanned = 0;  // buffered bytes already looked through for a bare LF
    for (;;) {
        ec = {};
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        head += used;
        scanned = scanned > used ? scanned - used : 0;
        if (!ec && parser_->is_header_done()) {
            if (head > max_request_head) ec = bhttp::error::header_limit;
            return;
        }
        if (ec && ec != bhttp::error::need_more) return;
        const auto pending = buffer_.data();
        if (has_bare_line_feed({static_cast<const char*>(pending.data()), pending.size()}, scanned)) {
            ec = bhttp::error::bad_line_ending;
            return;
        }
        scanned = pending.size();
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

void Session::log_panic() const {
    std::string what = "unknown failure";
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    log::line("http: panic serving " + remote_ + ": " + what + "\n" + stack_trace(65536));
}

Session::Step Session::run_handler(std::shared_ptr<Slot> slot) {
    Request& req = slot->req;
    slot->resp.emplace(*this, req, *slot);
    Response& resp = *slot->resp;
    current_ = &resp;
    try {
        handler_(resp, req);
    } catch (...) {
        current_ = nullptr;
        if (resp.taken()) return Step::taken;
        log_panic();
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

bool Session::park(std::function<bool(IdleConnection&)> hook, bool into_watch) {
    {
        std::lock_guard<std::mutex> hold(park_lock_);
        parked_ = Parked::watched;
        in_watch_ = into_watch;
    }
    // The loop may hand the connection on at once: from here on it owns the session.
    if (!hook(*this)) {
        std::lock_guard<std::mutex> hold(park_lock_);
        parked_ = Parked::no;
        in_watch_ = false;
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
    if (in_watch_) {
        in_watch_ = false;
        watch_->forget(*this);  // before the thread may close the socket
    }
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
    // Requests sent ahead are served here in turn while the quick handler takes them.
    while (buffer_.size() > 0) {
        switch (serve_quick_one()) {
            case Quick::served:
                continue;
            case Quick::incomplete:
                return Outcome::watching;
            case Quick::declined:
            case Quick::resume:
                return hand_back(Parked::resume);
            case Quick::close:
                return hand_back(Parked::close);
            case Quick::moved:
                return Outcome::released;
            case Quick::deferred:
                // Bytes sent ahead: the thread serves them once this response is done.
                if (buffer_.size() > 0) return hand_back(Parked::resume);
                return Outcome::watching;
        }
    }
    return Outcome::watching;
}

Session::Quick Session::serve_quick_one() {
    // Only a whole head with no body is served here; the thread parses anything else again
    // from the same bytes. The start of a short head waits here for the rest.
    start_parser();
    boost::system::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    if (ec == bhttp::error::need_more && buffer_.size() < quick_head) return Quick::incomplete;
    if (ec || !parser_->is_header_done() || used > max_request_head || parser_->chunked() ||
        parser_->content_length().value_or(0) != 0) {
        return Quick::declined;
    }
    auto slot = std::make_shared<Slot>();
    if (take_request(slot->req)) return Quick::declined;
    Request& req = slot->req;
    slot->resp.emplace(*this, req, *slot);
    Response& resp = *slot->resp;
    current_ = &resp;
    bool served = false;
    try {
        served = (*quick_)(resp, req);
    } catch (...) {
        current_ = nullptr;
        log_panic();
        if (resp.deferred()) in_flight_ = std::move(slot);  // the thread settles it, then closes
        return Quick::close;
    }
    current_ = nullptr;
    if (!served) return Quick::declined;
    buffer_.consume(used);
    if (resp.deferred()) {
        in_flight_ = std::move(slot);
        std::function<bool(IdleConnection&)> hook = in_flight_->park;
        bool watched = false;
        {
            std::lock_guard<std::mutex> hold(park_lock_);
            watched = in_watch_;
        }
        // A response that another loop completes: that loop watches the connection next.
        if (!watched || !hook || buffer_.size() > 0) return Quick::deferred;
        {
            std::lock_guard<std::mutex> hold(park_lock_);
            in_watch_ = false;
            watch_->forget(*this);
        }
        if (!hook(*this)) return Quick::resume;
        return Quick::moved;
    }
    // Answered here and now: what the connection does not take at once is left to the
    // thread, which sends it before anything else.
    resp.set_nonblocking(true);
    const bool keep = resp.finish();
    if (resp.pending() > 0) {
        slot->done();
        in_flight_ = std::move(slot);
        return keep ? Quick::resume : Quick::close;
    }
    return keep ? Quick::served : Quick::close;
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
        // Between requests with nothing read ahead, an event loop may watch the connection:
        // the one that completes a deferred response, or the server's own.
        if (quick_ && buffer_.size() == 0) {
            bool keep = true;
            if (in_flight_ && in_flight_->park) {
                keep = park(in_flight_->park, false);
            } else if (!in_flight_ && watch_) {
                keep = park([this](IdleConnection& c) { return watch_->watch(c); }, true);
            }
            if (!keep) break;
            // A response that the loop finished but could not send whole goes out first.
            if (in_flight_ && in_flight_->is_done() && !settle(false)) break;
        }
        Step step = serve_one();
        if (step == Step::taken) return;  // the connection belongs to the handler now
        if (step == Step::close) break;
    }
    if (in_flight_) settle(true);
    net::close_socket(fd_);
}

}  // namespace connection_detail

void serve_connection(net::socket_handle fd, const std::string& remote_addr, const Handler& handler,
                      const QuickHandler* quick, IdleWatch* watch) {
    connection_detail::Session session(fd, remote_addr, handler, quick, watch);
    session.run();
}

}  // namespace platform::http
