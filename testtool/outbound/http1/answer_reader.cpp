#include "testtool/outbound/http1/answer_reader.hpp"

#include <algorithm>

#include "platform/http_tokens.hpp"
#include "testtool/outbound/http1/http1_wire.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool {

AnswerReader::Step AnswerReader::fail(std::string text) {
    error_ = std::move(text);
    state_ = State::failed;
    return Step::error;
}

bool AnswerReader::take_line(std::string_view& in, std::size_t limit, std::string_view& line) {
    const std::size_t end = in.find('\n');
    if (end == std::string_view::npos) {
        if (partial_.size() + in.size() > limit) {
            failed_line_ = true;
            return false;
        }
        partial_.append(in);
        in = {};
        return false;
    }
    if (partial_.size() + end > limit) {
        failed_line_ = true;
        return false;
    }
    if (partial_.empty()) {
        line = in.substr(0, end);
    } else {
        joined_ = std::move(partial_);
        partial_.clear();
        joined_.append(in.substr(0, end));
        line = joined_;
    }
    in.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

AnswerReader::Step AnswerReader::early_end() {
    return fail(started_ ? std::string(unexpected_eof_text) : "Empty reply from server");
}

AnswerReader::Step AnswerReader::start_body() {
    framing_ = body_framing(parser_.head(), head_request_);
    if (framing_ == BodyFraming::length) remaining_ = *declared_length(parser_.head().headers);
    state_ = framing_ == BodyFraming::chunked ? State::chunk_size : State::body;
    return Step::head;
}

AnswerReader::Step AnswerReader::finish(std::string_view in, bool at_end) {
    parser_.end_of_answer();
    const ResponseHead& h = parser_.head();
    reusable_ = framing_ != BodyFraming::until_close && h.status != 101 && in.empty() && !at_end &&
                h.status_line.rfind("HTTP/1.1 ", 0) == 0 &&
                !platform::http::any_value_has_token(h.headers, "Connection", "close");
    state_ = State::done;
    return Step::end;
}

AnswerReader::Step AnswerReader::take_piece(std::string_view& in, bool at_end, std::uint64_t limit) {
    if (in.empty()) return at_end ? fail(std::string(unexpected_eof_text)) : Step::more;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({in.size(), limit, max_piece}));
    piece_ = in.substr(0, n);
    in.remove_prefix(n);
    return Step::body;
}

AnswerReader::Step AnswerReader::next(std::string_view& in, bool at_end) {
    std::string_view line;
    for (;;) {
        switch (state_) {
            case State::head: {
                if (!in.empty()) started_ = true;
                if (!take_line(in, head_budget_, line)) {
                    if (failed_line_) return fail("response headers too large");
                    return at_end ? early_end() : Step::more;
                }
                head_budget_ -= std::min(head_budget_, line.size() + 2);
                const HeadParser::Step step = parser_.feed(line);
                if (step == HeadParser::Step::error) return fail(parser_.error());
                if (step == HeadParser::Step::head_done) return start_body();
                continue;
            }
            case State::body:
                if (framing_ == BodyFraming::none) return finish(in, at_end);
                if (framing_ == BodyFraming::until_close) {
                    if (in.empty() && at_end) return finish(in, at_end);
                    return take_piece(in, at_end, max_piece);
                }
                if (remaining_ == 0) return finish(in, at_end);
                {
                    const Step step = take_piece(in, at_end, remaining_);
                    if (step == Step::body) remaining_ -= piece_.size();
                    return step;
                }
            case State::chunk_size: {
                if (!take_line(in, max_chunk_line, line)) {
                    if (failed_line_) return fail("malformed chunked encoding: line too long");
                    return at_end ? fail(std::string(unexpected_eof_text)) : Step::more;
                }
                const auto size = parse_chunk_size(line);
                if (!size) return fail("malformed chunked encoding");
                remaining_ = *size;
                state_ = *size > 0 ? State::chunk_data : State::trailers;
                continue;
            }
            case State::chunk_data: {
                if (remaining_ == 0) {
                    state_ = State::chunk_end;
                    continue;
                }
                const Step step = take_piece(in, at_end, remaining_);
                if (step == Step::body) remaining_ -= piece_.size();
                return step;
            }
            case State::chunk_end:
                if (!take_line(in, max_chunk_line, line)) {
                    if (failed_line_) return fail("malformed chunked encoding");
                    return at_end ? fail(std::string(unexpected_eof_text)) : Step::more;
                }
                if (!line.empty()) return fail("malformed chunked encoding");
                state_ = State::chunk_size;
                continue;
            case State::trailers: {
                if (!take_line(in, max_chunk_line, line)) {
                    if (failed_line_) return fail("malformed chunked encoding: line too long");
                    return at_end ? fail(std::string(unexpected_eof_text)) : Step::more;
                }
                const HeadParser::Step step = parser_.feed(line);
                if (step == HeadParser::Step::error) return fail(parser_.error());
                if (step == HeadParser::Step::trailers_done) return finish(in, at_end);
                continue;
            }
            case State::done:
                return Step::end;
            case State::failed:
                return Step::error;
        }
    }
}

}  // namespace testtool
