// The test server's answer as the outbound client reads it: status lines, header fields,
// interim answers, trailer fields, and the chunk-size lines of a chunked body.
#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "testtool/outbound/http1/http1_wire.hpp"
#include "testtool/outbound/http1/response_head.hpp"

namespace {

using platform::http::Headers;
using platform::http::iequals;

// Names as read: not empty, without blanks, tabs or colons; values trimmed.
void check_fields(const Headers& h) {
    for (const auto& [name, value] : h.fields()) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name.find_first_of(" \t:") == std::string::npos);
        // An empty value is allowed, but back() on an empty string is undefined.
        if (!value.empty()) {
            // Only position 0 is ruled out, so blanks inside a value pass: in "a b" the first one
            // is found at 1.
            FUZZ_CHECK(value.find_first_of(" \t\r\n") != 0);
            FUZZ_CHECK(std::string_view(" \t\r\n").find(value.back()) == std::string_view::npos);
        }
    }
}

// Holds for a head however it was completed; ended_by_empty_line is false when the caller forced
// the end. A forced head may still be an interim one, such as status 100, so the rule on interim
// answers is left out for it.
void check_head(const testtool::ResponseHead& head, bool ended_by_empty_line) {
    FUZZ_CHECK(head.status >= 100 && head.status <= 999);
    // Interim answers are consumed.
    if (ended_by_empty_line) FUZZ_CHECK(head.status >= 200 || head.status == 101);
    FUZZ_CHECK(testtool::parse_status_line(head.status_line) == head.status);
    check_fields(head.headers);

    // With the flag off the list has to be empty. With it on, each name must be a single list
    // item, must not be a field that frames the message, and must appear once without regard to
    // letter case: "X-A" and "x-a" together would fail.
    for (const bool possible : {false, true}) {
        const auto names = testtool::announced_trailers(head.headers, possible);
        FUZZ_CHECK(possible || names.empty());
        for (std::size_t i = 0; i < names.size(); ++i) {
            FUZZ_CHECK(!names[i].empty() && names[i].find(',') == std::string::npos);
            FUZZ_CHECK(!iequals(names[i], "Content-Length") && !iequals(names[i], "Transfer-Encoding") &&
                       !iequals(names[i], "Trailer"));
            for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(!iequals(names[i], names[j]));
        }
    }
    // A chunked answer never declares its length.
    if (testtool::is_chunked(head.headers) && head.status >= 200 && head.status != 204 &&
        head.status != 304) {
        // Interim answers, 204 and 304 are left out above because they carry no body, whatever
        // their header fields say.
        FUZZ_CHECK(!testtool::length_declared(head));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte is read as a setting below, so there must be one.
    if (size == 0) return 0;
    // The first byte: after how many lines the body may begin without the empty line.
    const std::size_t force_after = data[0];
    const std::string_view in = fuzz::as_text(data + 1, size - 1);

    testtool::HeadParser parser;
    std::size_t fed = 0;
    std::size_t from = 0;
    bool ended = false;
    while (from < in.size() && !ended) {
        const std::size_t nl = in.find('\n', from);
        // The line keeps its line feed, and a last line without one is still fed: "ab\ncd" gives
        // "ab\n" and then "cd".
        const std::size_t to = nl == std::string_view::npos ? in.size() : nl + 1;
        const std::string_view line = in.substr(from, to - from);
        from = to;

        // These two readers get every line, whatever state the parser is in; a status of 0 means
        // the line is no status line.
        const int status = testtool::parse_status_line(line);
        FUZZ_CHECK(status == 0 || (status >= 100 && status <= 999));
        if (const auto chunk = testtool::parse_chunk_size(line.substr(0, line.find_first_of("\r\n")))) {
            FUZZ_CHECK(testtool::chunk_start(*chunk).find_first_not_of("0123456789abcdefABCDEF\r\n") ==
                       std::string::npos);
        }

        // Lines go on being fed after the head and after the trailers; only an error stops the
        // loop.
        switch (parser.feed(line)) {
            case testtool::HeadParser::Step::more:
                break;
            case testtool::HeadParser::Step::head_done:
                FUZZ_CHECK(parser.head_done());
                check_head(parser.head(), true);
                break;
            case testtool::HeadParser::Step::trailers_done:
                FUZZ_CHECK(parser.head_done());
                check_fields(parser.trailers());
                break;
            case testtool::HeadParser::Step::error:
                FUZZ_CHECK(!parser.error().empty());
                ended = true;
                break;
        }
        // True for one line at most: with a first byte of 3, the end is forced after the third
        // line has been fed. With 0 it is never forced, as the count is already 1 at the first
        // comparison.
        if (++fed == force_after && parser.force_head_done()) check_head(parser.head(), false);
    }
    if (!ended) {
        // Input that runs out without an error counts as the end of the answer, and trailer fields
        // read up to then must keep the same rules.
        parser.end_of_answer();
        check_fields(parser.trailers());
    }
    return 0;
}
