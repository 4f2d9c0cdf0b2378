#include "testtool/outbound/gzip/gunzip_sink.hpp"

#include <optional>

namespace testtool {

platform::Result<void> GunzipSink::take_head(const ResponseHead& head) {
    // A copy only for an answer that may be decompressed, whose head then changes.
    if (head.status == 101 || !head.headers.has("Content-Encoding")) return next_.take_head(head);
    ResponseHead decoded = head;
    if (!decompress_answer(true, decoded.headers)) return next_.take_head(head);
    stream_ = std::make_unique<GunzipStream>();
    return next_.take_head(decoded);
}

bool GunzipSink::body(std::string_view data) {
    if (!stream_) return next_.body(data);
    stream_->take(data);
    return deliver();
}

bool GunzipSink::drain() {
    if (next_.pending() > 0 && !next_.drain()) return false;
    if (next_.pending() > 0 || !stream_ || stream_->idle()) return true;
    return deliver();
}

bool GunzipSink::deliver() {
    switch (stream_->deliver(next_)) {
        case GunzipStream::Step::sink_failed:
            return false;
        case GunzipStream::Step::failed:
            failure_ = stream_->error();
            return false;
        default:
            return true;
    }
}

platform::Result<void> GunzipSink::end_body() {
    if (stream_ && !stream_->finish()) return platform::fail(stream_->error());
    return next_.end_body();
}

}  // namespace testtool
