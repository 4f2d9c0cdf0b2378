#pragma once
// An answer's body that the client decompresses: it asked for gzip on its own and the answer
// came in gzip. The browser then gets the plain body, of a length not known in advance.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"
#include "testtool/outbound/answer_sink.hpp"
#include "testtool/outbound/gzip/gunzip.hpp"

namespace testtool {

// True when the answer is to be decompressed; Content-Encoding and Content-Length are then
// removed from its headers.
bool decompress_answer(bool gzip_requested, platform::http::Headers& headers);

// Compressed pieces in, plain pieces out to a sink. Each compressed piece is decoded in
// small slices, so that what one slice inflates to stays bounded however well it
// compresses, and the plain bytes go out in pieces of at most 32768 bytes; when the sink has
// bytes waiting, the rest waits here until deliver() is called again.
class GunzipStream {
public:
    enum class Step { delivered, waiting, sink_failed, failed };

    // Everything taken so far has been delivered: the next compressed piece may come.
    bool idle() const { return plain_pos_ == plain_.size() && raw_pos_ == raw_.size(); }
    // Bytes taken or decoded but not yet delivered.
    std::size_t held() const { return plain_.size() - plain_pos_ + raw_.size() - raw_pos_; }
    // The next compressed piece; only when idle().
    void take(std::string_view compressed);
    // Delivers as much as the sink takes. failed: the data is not valid gzip (error()).
    Step deliver(AnswerSink& sink);
    // The body has ended (after everything was delivered): false when it stopped inside a
    // member (error()).
    bool finish();

    const std::string& error() const { return decoder_.error(); }

    static constexpr std::size_t slice = 2048;         // compressed bytes decoded at once
    static constexpr std::size_t plain_piece = 32768;  // plain bytes delivered at once

private:
    GzipDecoder decoder_;
    std::string raw_;  // compressed bytes not yet decoded: raw_[raw_pos_..]
    std::size_t raw_pos_ = 0;
    std::string plain_;  // decoded bytes not yet delivered: plain_[plain_pos_..]
    std::size_t plain_pos_ = 0;
};

}  // namespace testtool
