#pragma once
// Checks of a request head that the parser leaves to the server: the Host value, the
// transfer coding that frames the body, and line ends the parser would wait past.
#include <cstddef>
#include <string_view>

#include "platform/http_types.hpp"

namespace platform::http {

// A Host value of the form host[:port]: a registered name (unreserved characters,
// percent escapes and sub-delimiters, possibly empty), an IPv4 address, or an IPv6 address
// or IPvFuture literal in square brackets; the port, when a colon follows, only digits.
bool valid_host_value(std::string_view value);

enum class TransferCoding {
    none,     // no Transfer-Encoding field
    chunked,  // the fields name exactly one coding, chunked
    refused,  // anything else: the body's length cannot be known or the coding is not ours
};

// The transfer coding of a request by all its Transfer-Encoding fields. Empty list elements
// and blanks around them count for nothing; "chunked" compares without letter case.
TransferCoding request_transfer_coding(const Headers& fields);

// True when the unparsed rest of a request head holds, at offset `from` or later, a line
// feed without a carriage return before it (one at offset 0 counts: what the parser took
// ends with a whole line). No head with one is valid, but the parser, which waits for the
// CR LF CR LF that ends a long head before it reads on, would wait for it forever.
bool has_bare_line_feed(std::string_view pending, std::size_t from);

}  // namespace platform::http
