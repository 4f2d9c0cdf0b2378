#pragma once
// The HTTP/1.1 bytes the agent writes and reads itself, on the shared client's plain
// connections and on a switch request's connection of its own: the request head, the chunk
// framing of a request body, and the chunk-size lines of an answer's body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "testtool/outbound/outbound_request.hpp"

namespace testtool {

// "METHOD target HTTP/1.1", the fields of the head (request_fields.hpp), the body's framing,
// and the empty line.
std::string request_head(const OutboundRequest& request);

// Appends a piece of a request body as it goes on the wire: as it is, or as one chunk.
void append_body_piece(std::string& out, std::string_view data, bool chunked);
// Appends the end of a request body: the last chunk of a chunked one, nothing otherwise.
void append_body_end(std::string& out, bool chunked);

// The line that opens one chunk of a chunked body: the size in hex and CRLF.
std::string chunk_start(std::size_t size);
// The last chunk of a chunked body, without trailers.
inline constexpr std::string_view last_chunk = "0\r\n\r\n";

// The size of a chunk-size line (without its line end; extensions after ";" are ignored);
// nullopt when it is not one.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line);

}  // namespace testtool
