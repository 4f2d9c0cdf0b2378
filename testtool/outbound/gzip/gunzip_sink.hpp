#pragma once
// The sink in front of a relay's sink when the client asked for gzip on its own: a gzip
// answer (other than 101) reaches the relay decompressed, its head without Content-Encoding
// and Content-Length; any other answer passes through untouched. No transport decompresses
// by itself: every exchange delivers to this sink as to any other.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "testtool/outbound/answer_sink.hpp"
#include "testtool/outbound/gzip/gunzip_body.hpp"

namespace testtool {

class GunzipSink final : public AnswerSink {
public:
    explicit GunzipSink(AnswerSink& next) : next_(next) {}

    platform::Result<void> take_head(const ResponseHead& head) override;
    bool body(std::string_view data) override;
    void set_nonblocking(bool on) override { next_.set_nonblocking(on); }
    std::size_t pending() const override { return next_.pending() + held(); }
    bool drain() override;
    platform::net::socket_handle socket() const override { return next_.socket(); }
    std::size_t held() const override { return stream_ ? stream_->held() : 0; }
    std::string_view failure() const override { return failure_; }
    platform::Result<void> end_body() override;

private:
    // Delivers what the decompressor holds as far as the next sink takes it.
    bool deliver();

    AnswerSink& next_;
    std::unique_ptr<GunzipStream> stream_;  // set once the answer is to be decompressed
    std::string failure_;
};

}  // namespace testtool
