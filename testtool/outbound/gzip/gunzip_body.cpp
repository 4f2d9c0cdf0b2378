#include "testtool/outbound/gzip/gunzip_body.hpp"

#include <algorithm>

namespace testtool {

bool decompress_answer(bool gzip_requested, platform::http::Headers& headers) {
    if (!gzip_requested || !platform::http::iequals(headers.get("Content-Encoding"), "gzip")) return false;
    headers.remove("Content-Encoding");
    headers.remove("Content-Length");
    return true;
}

void GunzipStream::take(std::string_view compressed) {
    raw_.assign(compressed);
    raw_pos_ = 0;
}

GunzipStream::Step GunzipStream::deliver(AnswerSink& sink) {
    for (;;) {
        if (sink.pending() > 0) return Step::waiting;
        if (plain_pos_ < plain_.size()) {
            const std::size_t n = std::min(plain_piece, plain_.size() - plain_pos_);
            const bool ok = sink.body(std::string_view(plain_).substr(plain_pos_, n));
            plain_pos_ += n;
            if (!ok) return Step::sink_failed;
            continue;
        }
        plain_.clear();
        plain_pos_ = 0;
        if (raw_pos_ == raw_.size()) {
            raw_.clear();
            raw_pos_ = 0;
            return Step::delivered;
        }
        const std::size_t n = std::min(slice, raw_.size() - raw_pos_);
        if (!decoder_.feed(std::string_view(raw_).substr(raw_pos_, n), plain_)) return Step::failed;
        raw_pos_ += n;
    }
}

bool GunzipStream::finish() { return decoder_.finish(); }

}  // namespace testtool
