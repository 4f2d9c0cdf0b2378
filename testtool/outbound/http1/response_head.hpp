#pragma once
// An answer's head as the outbound client receives it, line by line: the status line, the
// header fields, interim answers before the final one, and trailer fields after the body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_types.hpp"

namespace testtool {

// More interim answers (1xx other than 101) than this in one exchange is an error.
inline constexpr int max_interim_answers = 5;

struct ResponseHead {
    std::string status_line;  // without its line end, e.g. "HTTP/1.1 200 OK"
    int status = 0;
    platform::http::Headers headers;
};

class HeadParser {
public:
    enum class Step { more, head_done, trailers_done, error };

    // One line with or without its line end.
    Step feed(std::string_view line);
    // Ends the head at once when its fields are being read (for an answer whose body began
    // without the empty line being seen). False otherwise.
    bool force_head_done();
    // The answer has ended: a last trailer field still being read is complete.
    void end_of_answer();

    bool head_done() const { return state_ == State::body || state_ == State::trailers || state_ == State::end; }
    // Interim answers (1xx other than 101) read so far, and the status of the last of them.
    int interim_answers() const { return interim_; }
    int last_interim_status() const { return last_interim_status_; }
    const ResponseHead& head() const { return head_; }
    const platform::http::Headers& trailers() const { return trailers_; }
    const std::string& error() const { return error_; }

private:
    enum class State { status, fields, body, trailers, end };
    Step fail(std::string text);
    bool add_field(platform::http::Headers& to, std::string_view line);
    void flush_pending(platform::http::Headers& to);

    State state_ = State::status;
    ResponseHead head_;
    platform::http::Headers trailers_;
    std::optional<platform::http::Headers::Field> pending_;  // the field being read
    int interim_ = 0;
    int last_interim_status_ = 0;
    std::string error_;
};

// The status code of a status line ("HTTP/1.1 204 No Content", "HTTP/2 200"); 0 when it is
// not one.
int parse_status_line(std::string_view line);

// True when the last transfer coding of the answer is "chunked".
bool is_chunked(const platform::http::Headers& headers);

// The trailer names an answer announces in its Trailer header: only a chunked answer (or
// one of a protocol with trailers of its own) announces any; Content-Length,
// Transfer-Encoding and Trailer are never trailers.
std::vector<std::string> announced_trailers(const platform::http::Headers& headers,
                                            bool trailers_possible);

// The value of the answer's first Content-Length field; nullopt without a valid one.
std::optional<std::uint64_t> declared_length(const platform::http::Headers& headers);

// How an answer's body is framed on an HTTP/1.1 connection.
enum class BodyFraming { none, length, chunked, until_close };
// none for an answer to HEAD and for statuses without a body (1xx, 204, 304); chunked when
// that is the last transfer coding; a declared length without any transfer coding; else the
// body runs to the end of the connection.
BodyFraming body_framing(const ResponseHead& head, bool head_request);

// Whether the answer declares its length: no body by its status, or a valid Content-Length
// without chunked coding. (An answer to HEAD declares one only by its Content-Length.)
bool length_declared(const ResponseHead& head);

}  // namespace testtool
