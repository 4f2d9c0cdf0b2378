#include "testtool/outbound/engine/plain_exchange.hpp"

#include <utility>

#include "platform/socket_nonblocking.hpp"
#include "testtool/outbound/http1/http1_wire.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool {

namespace net = platform::net;

namespace {
constexpr std::size_t receive_piece = AnswerReader::max_piece;  // answer bytes read at once
constexpr std::size_t body_queue = 32768;  // request body bytes that may wait to be sent
}  // namespace

PlainExchange::PlainExchange(std::string head, bool head_request, Body body)
    : head_(std::move(head)), head_request_(head_request), body_(body), reader_(head_request) {}

PlainExchange::~PlainExchange() { close(); }

void PlainExchange::close() {
    if (socket_ != net::no_socket) net::close_connection(socket_);
    socket_ = net::no_socket;
}

void PlainExchange::attach(net::socket_handle s, bool reused) {
    close();
    socket_ = s;
    reused_ = reused;
    out_ = head_;
    out_pos_ = 0;
    unread_ = {};
    at_end_ = false;
    reader_ = AnswerReader(head_request_);
}

void PlainExchange::add_body(std::string_view data) {
    if (data.empty() || body_ended_ || body_ == Body::none) return;
    if (out_pos_ > 0 && out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    }
    append_body_piece(out_, data, body_ == Body::chunked);
}

void PlainExchange::end_body() {
    if (body_ended_) return;
    body_ended_ = true;
    append_body_end(out_, body_ == Body::chunked);
}

bool PlainExchange::body_wanted() const {
    return body_ != Body::none && !body_ended_ && out_.size() - out_pos_ < body_queue;
}

PlainExchange::Event PlainExchange::fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    close();
    return Event::failed;
}

PlainExchange::Event PlainExchange::lose_or_fail(std::string text) {
    if (reused_ && !reader_.started()) {
        close();
        return Event::lost;
    }
    return fail(std::move(text));
}

PlainExchange::Event PlainExchange::pump(bool may_read) {
    if (socket_ == net::no_socket) return ended_ ? Event::none : fail(std::string(connection_closed_text));
    while (wants_write()) {
        const net::IoOutcome o = net::send_without_wait(socket_, out_.data() + out_pos_, out_.size() - out_pos_);
        if (o.kind == net::IoOutcome::Kind::done) {
            out_pos_ += o.bytes;
            continue;
        }
        if (o.kind != net::IoOutcome::Kind::later) return lose_or_fail("Send failure: " + o.error);
        break;
    }
    if (!may_read) return Event::none;
    for (;;) {
        // The reader first: what it holds may end the answer without another byte.
        switch (reader_.next(unread_, at_end_)) {
            case AnswerReader::Step::more:
                break;
            case AnswerReader::Step::head:
                return Event::head;
            case AnswerReader::Step::body:
                return Event::body;
            case AnswerReader::Step::end:
                ended_ = true;
                return Event::end;
            case AnswerReader::Step::error:
                return fail(reader_.error());
        }
        if (!in_) in_ = std::make_unique_for_overwrite<char[]>(receive_piece);
        const net::IoOutcome o = net::recv_without_wait(socket_, in_.get(), receive_piece);
        switch (o.kind) {
            case net::IoOutcome::Kind::done:
                unread_ = std::string_view(in_.get(), o.bytes);
                continue;
            case net::IoOutcome::Kind::later:
                return Event::none;
            case net::IoOutcome::Kind::closed:
                if (reused_ && !reader_.started()) return lose_or_fail("");
                at_end_ = true;
                continue;
            case net::IoOutcome::Kind::failed:
                return lose_or_fail("Recv failure: " + o.error);
        }
    }
}

net::socket_handle PlainExchange::take_back() {
    if (!ended_ || !reader_.reusable() || wants_write() || !unread_.empty() ||
        (body_ != Body::none && !body_ended_)) {
        close();
        return net::no_socket;
    }
    return std::exchange(socket_, net::no_socket);
}

}  // namespace testtool
