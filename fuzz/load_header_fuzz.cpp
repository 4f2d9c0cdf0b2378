// The load service's header reader and the agent's reply reader against any bytes: whatever
// they accept is exactly the encoding of what they read, so nothing else passes for a header
// or a reply.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.hpp"
#include "wire/load_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const std::optional<testtool::load::Header> header = testtool::load::decode_header(bytes)) {
        FUZZ_CHECK(testtool::load::encode_header(*header) == bytes);
    }
    if (const std::optional<testtool::load::Status> status = testtool::load::decode_reply(bytes)) {
        FUZZ_CHECK(testtool::load::encode_reply(*status) == bytes);
        FUZZ_CHECK(!testtool::load::status_text(*status).empty());
    }
    return 0;
}
