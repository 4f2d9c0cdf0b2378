// Base64 decoding of a reply from the test peer, and the encode-decode round trip.
#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "platform/base64.hpp"

namespace b64 = platform::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);

    // Outside text: complete groups only, a fault inside (or just after) the text.
    const b64::Decoded decoded = b64::decode(in);
    FUZZ_CHECK(decoded.bytes.size() <= in.size() / 4 * 3);
    if (decoded.error_offset) {
        FUZZ_CHECK(*decoded.error_offset <= in.size());
        FUZZ_CHECK(b64::error_text(*decoded.error_offset).starts_with("illegal base64 data at input byte "));
    } else {
        // Without a fault every symbol counts: whole groups of four, pads only at the end.
        std::string symbols;
        for (const char c : in) {
            if (c != '\r' && c != '\n') symbols += c;
        }
        FUZZ_CHECK(symbols.size() % 4 == 0);
        const auto pads = static_cast<std::size_t>(std::count(symbols.begin(), symbols.end(), '='));
        FUZZ_CHECK(pads <= 2);
        FUZZ_CHECK(decoded.bytes.size() == symbols.size() / 4 * 3 - pads);
    }

    // The input as bytes: encoded in the standard alphabet, decoded back unchanged.
    const std::string text = b64::encode(in);
    FUZZ_CHECK(text.size() == (in.size() + 2) / 3 * 4);
    FUZZ_CHECK(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
               std::string::npos);
    const b64::Decoded back = b64::decode(text);
    FUZZ_CHECK(!back.error_offset);
    FUZZ_CHECK(back.bytes == in);

    // Line ends anywhere, even between the pads, are passed over.
    if (!text.empty()) {
        std::string broken = text;
        broken.insert(data[0] % (text.size() + 1), "\r\n");
        broken.insert(data[size - 1] % (broken.size() + 1), "\n");
        const b64::Decoded again = b64::decode(broken);
        FUZZ_CHECK(!again.error_offset);
        FUZZ_CHECK(again.bytes == in);
    }
    return 0;
}
