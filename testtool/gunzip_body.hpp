#pragma once
// An answer's body that the client decompresses: it asked for gzip on its own and the answer
// came in gzip. The browser then gets the plain body, of a length not known in advance.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"
#include "testtool/gunzip.hpp"

namespace testtool {

// True when the answer is to be decompressed; Content-Encoding and Content-Length are then
// removed from its headers.
bool decompress_answer(bool gzip_requested, platform::http::Headers& headers);

class GunzipBody {
public:
    // The next plain bytes, pulling compressed bytes through raw(char*, size) in small pieces
    // so that what one piece inflates to stays bounded, however well it compresses. > 0 bytes
    // read, 0 at the end, -1 on failure (error() is empty when raw itself failed).
    template <class RawRead>
    std::ptrdiff_t read(char* data, std::size_t size, RawRead&& raw) {
        char piece[2048];
        for (;;) {
            if (pos_ < plain_.size()) {
                const std::size_t n = std::min(size, plain_.size() - pos_);
                std::memcpy(data, plain_.data() + pos_, n);
                pos_ += n;
                return static_cast<std::ptrdiff_t>(n);
            }
            plain_.clear();
            pos_ = 0;
            const std::ptrdiff_t n = raw(piece, sizeof piece);
            if (n < 0) return -1;
            const bool ok = n == 0 ? decoder_.finish()
                                   : decoder_.feed(std::string_view(piece, static_cast<std::size_t>(n)), plain_);
            if (!ok) {
                error_ = decoder_.error();
                return -1;
            }
            if (n == 0) return 0;
        }
    }

    const std::string& error() const { return error_; }

private:
    GzipDecoder decoder_;
    std::string plain_;  // decompressed bytes not yet read: plain_[pos_..]
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace testtool
