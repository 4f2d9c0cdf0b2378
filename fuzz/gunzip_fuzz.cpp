// Decompression of a gzip-encoded answer body, pushed in pieces as it arrives through the
// stream that delivers it to the browser's side (which now and then has no room): arbitrary
// bytes, and the gzip form of the input (one or two members, possibly cut short).
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include "fuzz/fuzz_support.hpp"
#include "testtool/outbound/gzip/gunzip.hpp"
#include "testtool/outbound/gzip/gunzip_body.hpp"

namespace {

std::string gzip(std::string_view plain, int level) {
    z_stream z{};
    FUZZ_CHECK(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Outcome {
    bool ok = true;  // every piece and the end were decoded
    std::string plain;
    std::string error;
};

// The browser's side: collects the plain pieces; has no room whenever the provider says so.
struct Collector : testtool::AnswerSink {
    explicit Collector(FuzzedDataProvider& in) : in(in) {}
    platform::Result<void> take_head(const testtool::ResponseHead&) override { return platform::ok(); }
    bool body(std::string_view data) override {
        FUZZ_CHECK(!data.empty() && data.size() <= testtool::GunzipStream::plain_piece);
        plain.append(data);
        full = in.ConsumeBool();
        return true;
    }
    void set_nonblocking(bool) override {}
    std::size_t pending() const override { return full ? 1 : 0; }
    bool drain() override {
        full = false;
        return true;
    }
    platform::net::socket_handle socket() const override { return platform::net::no_socket; }

    FuzzedDataProvider& in;
    std::string plain;
    bool full = false;
};

// Pushes the body in pieces of the lengths the provider picks.
Outcome decode(std::string_view body, FuzzedDataProvider& cuts) {
    testtool::GunzipStream stream;
    Collector sink(cuts);
    Outcome r;
    while (!body.empty()) {
        const std::size_t n = cuts.ConsumeIntegralInRange<std::size_t>(1, body.size());
        FUZZ_CHECK(stream.idle());
        stream.take(body.substr(0, n));
        body.remove_prefix(n);
        for (;;) {
            const auto step = stream.deliver(sink);
            if (step == testtool::GunzipStream::Step::waiting) {
                sink.drain();
                continue;
            }
            FUZZ_CHECK(step != testtool::GunzipStream::Step::sink_failed);
            if (step == testtool::GunzipStream::Step::failed) {
                r.ok = false;
                r.error = stream.error();
                r.plain = sink.plain;
                // A failed decoder stays failed.
                FUZZ_CHECK(!stream.finish());
                return r;
            }
            break;
        }
    }
    r.ok = stream.finish();
    r.error = stream.error();
    r.plain = sink.plain;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange(0, 3);
    const int level = in.ConsumeIntegralInRange(0, 9);
    const std::string plain = in.ConsumeRandomLengthString();
    // What is left chooses where the body is cut into pieces.

    if (mode == 0) {
        // Arbitrary bytes as the body: a failure is named, never a crash.
        const Outcome r = decode(plain, in);
        if (!r.ok) {
            FUZZ_CHECK(r.error == "unexpected EOF" || r.error == "gzip: invalid header" ||
                       r.error.starts_with("gzip: corrupt data: "));
        }
        return 0;
    }
    const std::string member = gzip(plain, level);
    if (mode == 1) {
        const Outcome r = decode(member, in);
        FUZZ_CHECK(r.ok && r.plain == plain);
    } else if (mode == 2) {
        // Members one after another decode as one stream.
        const Outcome r = decode(member + member, in);
        FUZZ_CHECK(r.ok && r.plain == plain + plain);
    } else {
        // A body cut inside its last member is never complete.
        const std::size_t cut = in.ConsumeIntegralInRange<std::size_t>(1, member.size() - 1);
        const Outcome r = decode(std::string(member).append(member, 0, member.size() - cut), in);
        FUZZ_CHECK(!r.ok && r.error == "unexpected EOF");
        FUZZ_CHECK((plain + plain).starts_with(r.plain));
    }
    return 0;
}
