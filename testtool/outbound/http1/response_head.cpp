#include "testtool/outbound/http1/response_head.hpp"

#include <charconv>

#include "platform/text.hpp"

namespace testtool {
namespace {

using platform::http::Headers;
using platform::http::iequals;

// Header values and folded lines lose blanks, tabs and line ends at either end.
std::string_view trim(std::string_view s) { return platform::trim(s, " \t\r\n"); }

std::string_view strip_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool valid_length(std::string_view text, long long& value) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

int parse_status_line(std::string_view line) {
    line = strip_line_end(line);
    if (line.substr(0, 5) != "HTTP/") return 0;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return 0;
    const std::string_view code = line.substr(blank + 1, 3);
    if (code.size() != 3) return 0;
    int value = 0;
    for (const char c : code) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    if (line.size() > blank + 4 && line[blank + 4] != ' ') return 0;
    return value < 100 ? 0 : value;
}

HeadParser::Step HeadParser::fail(std::string text) {
    error_ = std::move(text);
    return Step::error;
}

bool HeadParser::add_field(Headers& to, std::string_view line) {
    if (line.front() == ' ' || line.front() == '\t') {
        // A folded continuation of the previous field.
        if (!pending_) return false;
        const std::string_view more = trim(line);
        if (!more.empty()) {
            if (!pending_->second.empty()) pending_->second += ' ';
            pending_->second += more;
        }
        return true;
    }
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    flush_pending(to);
    pending_.emplace(std::string(name), std::string(trim(line.substr(colon + 1))));
    return true;
}

void HeadParser::flush_pending(Headers& to) {
    if (pending_) to.add(std::move(*pending_));
    pending_.reset();
}

HeadParser::Step HeadParser::feed(std::string_view raw) {
    const std::string_view line = strip_line_end(raw);
    switch (state_) {
        case State::status: {
            const int status = parse_status_line(line);
            if (status == 0) return fail("malformed HTTP status line " + std::string(line));
            head_ = ResponseHead{};
            head_.status_line = std::string(line);
            head_.status = status;
            state_ = State::fields;
            return Step::more;
        }
        case State::fields:
            if (line.empty()) {
                flush_pending(head_.headers);
                if (head_.status >= 100 && head_.status < 200 && head_.status != 101) {
                    if (++interim_ > max_interim_answers) return fail("too many 1xx informational responses");
                    last_interim_status_ = head_.status;
                    state_ = State::status;
                    return Step::more;
                }
                state_ = State::body;
                return Step::head_done;
            }
            if (!add_field(head_.headers, line)) {
                return fail("malformed MIME header line: " + std::string(line));
            }
            return Step::more;
        case State::body:
        case State::trailers:
            if (line.empty()) {
                flush_pending(trailers_);
                state_ = State::end;
                return Step::trailers_done;
            }
            state_ = State::trailers;
            if (!add_field(trailers_, line)) return fail("malformed MIME header line: " + std::string(line));
            return Step::more;
        case State::end:
            return line.empty() ? Step::more : fail("data after trailers: " + std::string(line));
    }
    return Step::more;
}

bool HeadParser::force_head_done() {
    if (state_ != State::fields) return false;
    flush_pending(head_.headers);
    state_ = State::body;
    return true;
}

void HeadParser::end_of_answer() {
    if (state_ == State::trailers) flush_pending(trailers_);
}

bool is_chunked(const Headers& headers) {
    std::string_view last;
    for (const auto& [name, value] : headers.fields()) {
        if (!iequals(name, "Transfer-Encoding")) continue;
        std::string_view v = value;
        const std::size_t comma = v.rfind(',');
        if (comma != std::string_view::npos) v = v.substr(comma + 1);
        if (!trim(v).empty()) last = trim(v);
    }
    return iequals(last, "chunked");
}

std::vector<std::string> announced_trailers(const Headers& headers, bool trailers_possible) {
    std::vector<std::string> names;
    if (!trailers_possible) return names;
    for (const auto& value : headers.values("Trailer")) {
        std::size_t pos = 0;
        while (pos <= value.size()) {
            std::size_t comma = value.find(',', pos);
            if (comma == std::string::npos) comma = value.size();
            const std::string_view name = trim(std::string_view(value).substr(pos, comma - pos));
            pos = comma + 1;
            if (name.empty() || iequals(name, "Content-Length") ||
                iequals(name, "Transfer-Encoding") || iequals(name, "Trailer")) {
                continue;
            }
            bool seen = false;
            for (const auto& n : names) seen = seen || iequals(n, name);
            if (!seen) names.emplace_back(name);
        }
    }
    return names;
}

bool length_declared(const ResponseHead& head) {
    const int s = head.status;
    if ((s >= 100 && s < 200) || s == 204 || s == 304) return true;
    if (is_chunked(head.headers)) return false;
    long long value = 0;
    const std::string* cl = head.headers.find("Content-Length");
    if (cl != nullptr && valid_length(trim(*cl), value)) return true;
    return false;
}

std::optional<std::uint64_t> declared_length(const Headers& headers) {
    const std::string* text = headers.find("Content-Length");
    if (text == nullptr) return std::nullopt;
    const std::string_view v = platform::trim(*text, " \t");
    std::uint64_t value = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), value);
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
    return value;
}

BodyFraming body_framing(const ResponseHead& head, bool head_request) {
    const int s = head.status;
    if (head_request || s == 204 || s == 304 || (s >= 100 && s < 200)) return BodyFraming::none;
    if (is_chunked(head.headers)) return BodyFraming::chunked;
    if (declared_length(head.headers) && !head.headers.has("Transfer-Encoding")) return BodyFraming::length;
    return BodyFraming::until_close;
}

}  // namespace testtool
