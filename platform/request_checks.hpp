#pragma once
// Checks of a request head that the parser leaves to the server: the Host value and the
// transfer coding that frames the body.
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

}  // namespace platform::http
