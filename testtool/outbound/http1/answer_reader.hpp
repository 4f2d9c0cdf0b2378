#pragma once
// One HTTP/1.1 answer read from its connection's bytes as they arrive, in any pieces: the
// head (interim answers consumed), the body by its framing (declared length, chunked, or up
// to the end of the connection), and the trailers of a chunked body. It owns no socket: the
// caller reads the connection and hands the bytes over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "testtool/outbound/http1/response_head.hpp"

namespace testtool {

class AnswerReader {
public:
    enum class Step {
        more,   // every byte given has been used: more are needed
        head,   // the final head is complete: head()
        body,   // a piece of the body: piece(), at most max_piece bytes
        end,    // the answer is complete: trailers(), reusable()
        error,  // the answer is broken: error()
    };
    static constexpr std::size_t max_piece = 32768;

    // head_request: the answer to a HEAD request, which has no body whatever it declares.
    explicit AnswerReader(bool head_request) : head_request_(head_request) {}

    // Takes what it needs from the front of in. at_end: the connection has ended after in.
    // A body piece points into in's bytes and holds until they change.
    Step next(std::string_view& in, bool at_end);

    const ResponseHead& head() const { return parser_.head(); }
    std::string_view piece() const { return piece_; }
    const platform::http::Headers& trailers() const { return parser_.trailers(); }
    const std::string& error() const { return error_; }
    // Interim answers read so far, and the status of the last of them.
    int interim_answers() const { return parser_.interim_answers(); }
    int last_interim_status() const { return parser_.last_interim_status(); }
    // Some byte of the answer has arrived.
    bool started() const { return started_; }
    // After the end: the connection may carry the next exchange (a framed body, no
    // "Connection: close", HTTP/1.1, no byte after the answer).
    bool reusable() const { return reusable_; }

private:
    enum class State { head, body, chunk_size, chunk_data, chunk_end, trailers, done, failed };

    Step fail(std::string text);
    // The next whole line from in (without its line end, joined with what earlier pieces
    // held), or false when in ends inside it. Fails a line longer than limit.
    bool take_line(std::string_view& in, std::size_t limit, std::string_view& line);
    Step start_body();
    Step finish(std::string_view in, bool at_end);
    // The next body bytes from in, at most limit; the end of the connection fails a body
    // that is not complete.
    Step take_piece(std::string_view& in, bool at_end, std::uint64_t limit);
    Step early_end();

    bool head_request_;
    HeadParser parser_;
    State state_ = State::head;
    BodyFraming framing_ = BodyFraming::none;
    std::uint64_t remaining_ = 0;  // of the declared length or of the current chunk
    std::size_t head_budget_ = max_head;
    std::string partial_;  // a line begun in an earlier piece
    std::string joined_;   // the last line that partial_ began
    std::string_view piece_;
    std::string error_;
    bool started_ = false;
    bool reusable_ = false;
    bool failed_line_ = false;

    static constexpr std::size_t max_head = std::size_t{1} << 20;  // interim answers included
    static constexpr std::size_t max_chunk_line = 4096;            // a chunk-size or trailer line
};

}  // namespace testtool
