#pragma once
// The standard base64 alphabet of RFC 4648 with "=" padding. The decoder passes over CR and LF
// anywhere, stops at the first fault and keeps what came before it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::base64 {

struct Decoded {
    std::string bytes;                        // every complete group before the fault
    std::optional<std::size_t> error_offset;  // zero-based byte offset of the fault in the input
};

Decoded decode(std::string_view input);

// "illegal base64 data at input byte N".
std::string error_text(std::size_t offset);

// The base64 text of the bytes: padded with "=", no line breaks.
std::string encode(std::string_view bytes);

}  // namespace platform::base64
