#pragma once
// Reading SIP messages as text: where the head ends, header fields by name (the compact
// forms included), and where a message on a byte stream ends.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::sip {

struct HeaderLine {
    std::string_view name;   // as written
    std::string_view value;  // blanks around it removed
    std::string_view line;   // the whole line without its line end
};

// Where the body begins: after the first empty line (CR LF or LF line ends); nullopt while
// the head is incomplete.
std::optional<std::size_t> body_offset(std::string_view message);

// The header lines between the start line and the empty line (all lines after the start
// line when there is none). A line without a colon is passed over.
std::vector<HeaderLine> header_lines(std::string_view message);

// True when the header's name is the long name or the compact form (one letter), without
// regard to letter case.
bool header_is(const HeaderLine& header, std::string_view long_name, char compact = 0);

// The length of the first whole message at the start of a stream: the head and as many body
// bytes as its Content-Length says (none without one). nullopt while more bytes are needed,
// also when Content-Length is not a number.
std::optional<std::size_t> message_length(std::string_view stream);

}  // namespace platform::sip
