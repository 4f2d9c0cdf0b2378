// The response writer of the server's connections: the status line and header fields, the
// body's framing (length, chunks, until the close), trailers, and sending, blocking or not.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/content_sniff.hpp"
#include "platform/http_date.hpp"
#include "platform/http_server.hpp"
#include "platform/http_session.hpp"
#include "platform/http_tokens.hpp"

namespace platform::http::connection_detail {
namespace {

// CR and LF each become a space, so a value cannot end its line and start another field or the
// body.
void append_sanitized(std::string& out, std::string_view value) {
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// HTTP gives 1xx, 204 and 304 no body: commit() then picks Framing::none, and write() refuses data
// once the header is out.
bool body_allowed_for(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

}  // namespace

Response::Response(Session& s, const Request& r, Slot& slot)
    : s_(s), req_(r), slot_(slot), head_(r.method == "HEAD") {}

// The first status wins. Nothing is sent yet, so header fields can still change until commit(). A
// code outside 100 to 999 becomes 500, which keeps the status line at three digits.
void Response::write_header(int status) {
    if (status_ != 0 || taken_ || aborted_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
}

// Gathers small pieces in out_ and sends once wire_buffer bytes are held. While may_send() is
// false, out_ only grows.
void Response::emit(std::string_view data) {
    out_.append(data);
    if (out_.size() >= wire_buffer && may_send()) send_out();
}

bool Response::send_out() { return send_with({}, {}, {}); }

// Sends out_, then a, b and c, and returns false only when the connection has failed. In blocking
// mode it loops until all has gone. In nonblocking mode it copies the rest into out_, sets
// blocked_ and still returns true, leaving the rest to drain(). Either way the caller's views need
// to live only for this call.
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
        // A send can end inside a piece: with pieces of 5 and 100 bytes and 12 sent, the first is
        // used up and the second keeps its last 93.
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
            // The rest is built in a new string because pieces[0] still views out_.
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

// Goes on with a blocked send. True means the connection has not failed; blocked_ may still be
// set, and then another call is needed. After an abort it works only while closing_ is set, and it
// shuts the socket once the held bytes have gone or the send has failed.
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

// Frames data in the way commit() chose, so commit() must have run. written_ counts body bytes
// without the chunk lines, and finish() compares it with declared_.
void Response::emit_body(std::string_view data) {
    // An empty piece must not reach the chunked case, where a chunk of size 0 would end the body.
    if (data.empty()) return;
    switch (framing_) {
        case Framing::none:
            return;
        case Framing::length:
            // With 10 declared and 8 written, a piece of 3 is refused whole.
            if (written_ + static_cast<long long>(data.size()) > declared_) {
                failed_ = true;  // more than the declared length: never sent
                return;
            }
            break;
        case Framing::chunked: {
            char size_line[24];
            // The size is in hexadecimal: 26 bytes give "1a".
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

// Settles status, framing and header fields, then puts out the head and the pending body. Callers
// check header_sent_ first, so it runs once. final means pending_ is the whole body: for a GET
// answered with 200 and "hello" pending, commit(true) declares length 5, while commit(false)
// without a Content-Length uses chunks on HTTP/1.1 and until_close on 1.0.
void Response::commit(bool final) {
    if (status_ == 0) status_ = 200;
    header_sent_ = true;
    const int code = status_;
    const bool allowed = body_allowed_for(code);

    std::string sniffed;
    if (!header_.has("Content-Type") && allowed && !pending_.empty()) {
        sniffed = sniff_content_type(std::string_view(pending_).substr(0, sniff_len));
    }
    // The framing is chosen below, and a field set by the handler could contradict it. This comes
    // before find(), because removing a field can shift the string cl points to.
    header_.remove("Transfer-Encoding");
    const std::string* cl = header_.find("Content-Length");
    if (cl) {
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(cl->c_str(), &end, 10);
        // Values such as "12x", "-1" or one too large for long long are dropped as if never set.
        // errno is cleared beforehand because strtoll reports overflow only through it.
        if (cl->empty() || *end != '\0' || v < 0 || errno != 0) {
            header_.remove("Content-Length");
            cl = nullptr;
        } else {
            declared_ = v;
        }
    }
    std::string computed_length;
    // A HEAD answer with nothing written gets no length: 0 would be a claim about the body a GET
    // would get.
    if (final && !cl && allowed && (!head_ || !pending_.empty())) {
        declared_ = static_cast<long long>(pending_.size());
        computed_length = std::to_string(pending_.size());
    }
    bool chunked = false;
    // Tested first, so a Content-Length set by the handler still goes out for HEAD, with no body
    // after it.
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
    // HTTP/1.1 keeps the connection unless the client asks for a close; older versions close it
    // unless the client asks for keep-alive.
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
    // Each version is told only what differs from its default: close for 1.1, keep-alive for 1.0.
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

// Holds the body in pending_ until it passes header_buffer, so that end() can still declare the
// length of a short response. True means the data was accepted, not that it was sent.
bool Response::write(std::string_view data) {
    if (taken_ || aborted_ || failed_) return false;
    if (status_ == 0) write_header(200);
    if (!header_sent_) {
        pending_.append(data);
        if (pending_.size() > header_buffer) commit(false);
        return !failed_;
    }
    // For HEAD the data is dropped but reported as written, so a handler can run as it does for
    // GET.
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
        // end() is not called, so a chunked body goes out without its closing 0 chunk and the
        // client can tell that it was cut short.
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
    // Bytes already read from the client but not yet used go along with the connection, or its new
    // user would miss them.
    auto data = s_.buffer_.data();
    t.buffered.assign(static_cast<const char*>(data.data()), data.size());
    s_.buffer_.consume(data.size());
    t.conn = std::make_unique<FdConnection>(s_.fd_);
    return t;
}

// Gives the slot once per response, and only for a request without a body; otherwise null. The
// shared pointer keeps the slot alive after the handler returns.
std::shared_ptr<Deferred> Response::defer() {
    if (taken_ || aborted_ || deferred_ || req_.content_length != 0) return nullptr;
    // Only on a connection that stays open: the end of the response never depends on a close.
    const bool http11 = req_.version_major == 1 && req_.version_minor >= 1;
    if (!http11 || any_value_has_token(req_.headers, "Connection", "close")) return nullptr;
    deferred_ = true;
    return slot_.shared_from_this();
}

// If the header is still unsent, pending_ holds the whole body, so commit(true) can declare its
// length. Trailers go between the 0 chunk and the closing blank line, and are sent only with
// chunked framing.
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
    // With 10 declared and 7 written, the client would read the first 3 bytes of the next response
    // as the end of this one, so the connection must close.
    if (framing_ == Framing::length && written_ < declared_) close_after_ = true;
    send_out();
    return !failed_ && !close_after_;
}

}  // namespace platform::http::connection_detail
