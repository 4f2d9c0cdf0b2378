#include "testtool/outbound/gzip/gunzip.hpp"
#include "testtool/outbound/error_texts.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>

namespace testtool {

struct GzipDecoder::State {
    z_stream stream{};
    gz_header header{};  // header.done becomes 1 once a member's header has been read
    bool ready = false;      // inflateInit2 succeeded
    bool in_member = false;  // bytes of a member have been fed and its end not yet reached
    bool member_ended = false;
    bool failed = false;
    std::array<unsigned char, 64 * 1024> buffer{};

    // Starts reading a new member; the header record is forgotten by a reset.
    void watch_header() {
        header = gz_header{};
        inflateGetHeader(&stream, &header);
    }
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
    // 16 + MAX_WBITS: the gzip wrapper only, with the largest window.
    state_->ready = inflateInit2(&state_->stream, 16 + MAX_WBITS) == Z_OK;
    if (state_->ready) {
        state_->watch_header();
    } else {
        state_->failed = true;
        error_ = "gzip: cannot start the decoder";
    }
}

GzipDecoder::~GzipDecoder() {
    if (state_->ready) inflateEnd(&state_->stream);
}

bool GzipDecoder::feed(std::string_view in, std::string& out) {
    State& s = *state_;
    if (s.failed) return false;
    z_stream& z = s.stream;
    z.avail_in = 0;
    std::string_view rest = in;  // handed to zlib in slices that its length type can hold

    bool pending = false;  // the last call filled the buffer: more output may be waiting
    while (z.avail_in > 0 || !rest.empty() || pending) {
        if (z.avail_in == 0 && !rest.empty()) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
            z.avail_in = static_cast<uInt>(std::min<std::size_t>(rest.size(), UINT_MAX));
            rest.remove_prefix(z.avail_in);
        }
        if (s.member_ended) {
            // More bytes after the end of a member: the next member begins.
            inflateReset(&z);
            s.watch_header();
            s.member_ended = false;
        }
        s.in_member = true;
        z.next_out = s.buffer.data();
        z.avail_out = static_cast<uInt>(s.buffer.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(s.buffer.data()), s.buffer.size() - z.avail_out);
        pending = z.avail_out == 0;
        if (rc == Z_STREAM_END) {
            s.in_member = false;
            s.member_ended = true;
            pending = false;
            continue;
        }
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            pending = false;  // no progress possible without more input
            continue;
        }
        s.failed = true;
        if (s.header.done != 1) {
            error_ = "gzip: invalid header";
        } else {
            error_ = "gzip: corrupt data: ";
            error_ += z.msg != nullptr ? z.msg : zError(rc);
        }
        return false;
    }
    return true;
}

bool GzipDecoder::finish() {
    State& s = *state_;
    if (s.failed) return false;
    if (s.in_member) {
        s.failed = true;
        error_ = unexpected_eof_text;
        return false;
    }
    return true;
}

}  // namespace testtool
