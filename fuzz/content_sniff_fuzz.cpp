// The content type that the server gives a body without one (a relayed answer's body
// included), judged from the body's first 512 bytes.
#include "fuzz/fuzz_support.hpp"
#include "platform/content_sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::as_text(data, size);
    const std::string type = platform::sniff_content_type(body);
    FUZZ_CHECK(!type.empty());
    FUZZ_CHECK(type.find_first_of("\r\n") == std::string::npos);
    // Nothing after the first 512 bytes counts.
    FUZZ_CHECK(platform::sniff_content_type(body.substr(0, 512)) == type);
    if (type == "application/octet-stream") {
        bool binary = false;
        for (const char ch : body.substr(0, 512)) {
            const auto c = static_cast<unsigned char>(ch);
            binary = binary || c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
        }
        FUZZ_CHECK(binary);
    }
    return 0;
}
