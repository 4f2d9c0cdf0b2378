#include "testtool/outbound/gzip/gunzip.hpp"
#include "testtool/outbound/gzip/gunzip_body.hpp"
#include "testtool/outbound/gzip/gunzip_sink.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// One gzip member holding data.
std::string gzip(std::string_view data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                           Z_DEFAULT_STRATEGY),
              Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Bytes that hardly compress.
std::string noise(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 12345;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Text that compresses so well that a small input yields far more output than one read.
std::string text(std::size_t size) {
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i % 7) + '\n';
    out.resize(size);
    return out;
}

struct Decoded {
    bool fed = true;
    bool finished = false;
    std::string out;
    std::string error;
};

// Feeds input in pieces of piece bytes (0: all at once), then finishes.
Decoded decode(std::string_view input, std::size_t piece = 0) {
    testtool::GzipDecoder decoder;
    Decoded d;
    if (piece == 0) piece = std::max<std::size_t>(input.size(), 1);
    for (std::size_t at = 0; at < input.size() && d.fed; at += piece) {
        d.fed = decoder.feed(input.substr(at, piece), d.out);
    }
    d.finished = d.fed && decoder.finish();
    d.error = decoder.error();
    return d;
}

class PieceSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PieceSizes, RoundTrip) {
    for (const std::string& plain : {noise(100'000), text(1'000'000)}) {
        const Decoded d = decode(gzip(plain), GetParam());
        EXPECT_TRUE(d.finished) << d.error;
        EXPECT_EQ(d.out.size(), plain.size());
        EXPECT_TRUE(d.out == plain);
    }
}

TEST_P(PieceSizes, MembersOneAfterAnother) {
    const std::string a = text(200'000);
    const std::string b = noise(5'000);
    const Decoded d = decode(gzip(a) + gzip("") + gzip(b), GetParam());
    EXPECT_TRUE(d.finished) << d.error;
    EXPECT_TRUE(d.out == a + b);
}

INSTANTIATE_TEST_SUITE_P(Table, PieceSizes, ::testing::Values(0, 1, 7, 65536));

TEST(GzipDecoder, PlainBytesLeaveBeforeTheTrailerArrives) {
    // Runs of zeros just past a power of two: the last piece of data expands across the
    // boundary of any power-of-two output buffer, whose overflow must not wait for more input.
    for (std::size_t bits = 12; bits <= 20; ++bits) {
        for (const std::size_t extra : {std::size_t{1}, std::size_t{100}}) {
            const std::string plain((std::size_t{1} << bits) + extra, '\0');
            const std::string whole = gzip(plain);
            testtool::GzipDecoder decoder;
            std::string out;
            ASSERT_TRUE(decoder.feed(std::string_view(whole).substr(0, whole.size() - 8), out));
            EXPECT_EQ(out.size(), plain.size());
            ASSERT_TRUE(decoder.feed(std::string_view(whole).substr(whole.size() - 8), out));
            EXPECT_TRUE(decoder.finish());
            EXPECT_TRUE(out == plain);
        }
    }
}

TEST(GzipDecoder, NoInputIsAnEmptyBody) {
    testtool::GzipDecoder decoder;
    std::string out;
    EXPECT_TRUE(decoder.feed("", out));
    EXPECT_TRUE(decoder.finish());
    EXPECT_EQ(out, "");
}

TEST(GzipDecoder, TruncatedStreamFailsAtTheEnd) {
    const std::string plain = text(50'000);
    const std::string whole = gzip(plain);
    // Inside the header, inside the data, inside the trailer, inside a second member.
    for (const std::string& cut : {whole.substr(0, 5), whole.substr(0, whole.size() / 2),
                                   whole.substr(0, whole.size() - 1), whole + whole.substr(0, 3)}) {
        const Decoded d = decode(cut, 1);
        EXPECT_TRUE(d.fed) << cut.size();
        EXPECT_FALSE(d.finished) << cut.size();
        EXPECT_EQ(d.error, "unexpected EOF") << cut.size();
    }
}

TEST(GzipDecoder, InvalidHeader) {
    std::string bad_method = gzip("abc");
    bad_method[2] = 7;  // compression method other than deflate
    for (const std::string& input :
         {std::string("plain text, not gzip"), bad_method, gzip("abc") + "trailing bytes"}) {
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
            const Decoded d = decode(input, piece);
            EXPECT_FALSE(d.fed);
            EXPECT_EQ(d.error, "gzip: invalid header");
        }
    }
}

TEST(GzipDecoder, CorruptData) {
    const std::string plain = text(10'000);
    std::string bad_block = gzip(plain);
    bad_block[10] = static_cast<char>(bad_block[10] | 0x06);  // block type 3 does not exist
    std::string bad_crc = gzip(plain);
    bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 1);

    const Decoded block = decode(bad_block);
    EXPECT_FALSE(block.fed);
    EXPECT_EQ(block.error, "gzip: corrupt data: invalid block type");

    const Decoded crc = decode(bad_crc, 1);
    EXPECT_FALSE(crc.fed);
    EXPECT_EQ(crc.error, "gzip: corrupt data: incorrect data check");
}

TEST(GzipDecoder, StaysFailedAfterAnError) {
    testtool::GzipDecoder decoder;
    std::string out;
    EXPECT_FALSE(decoder.feed("not gzip", out));
    EXPECT_FALSE(decoder.feed(gzip("abc"), out));
    EXPECT_FALSE(decoder.finish());
    EXPECT_EQ(out, "");
    EXPECT_EQ(decoder.error(), "gzip: invalid header");
}

TEST(GunzipBody, OnlyAGzipAnswerToTheClientsOwnRequestIsDecompressed) {
    struct Case {
        bool requested;
        const char* encoding;  // nullptr: none
        bool decompressed;
    } cases[] = {
        {true, "gzip", true}, {true, "GZip", true}, {true, "br", false}, {true, nullptr, false},
        {false, "gzip", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.encoding ? tc.encoding : "(none)") + (tc.requested ? " asked" : ""));
        platform::http::Headers h;
        if (tc.encoding) h.add("Content-Encoding", tc.encoding);
        h.add("Content-Length", "10");
        h.add("Vary", "Accept-Encoding");
        EXPECT_EQ(testtool::decompress_answer(tc.requested, h), tc.decompressed);
        EXPECT_EQ(h.has("Content-Length"), !tc.decompressed);
        EXPECT_EQ(h.has("Content-Encoding"), tc.encoding && !tc.decompressed);
        EXPECT_TRUE(h.has("Vary"));
    }
}

// A sink that collects what it is given; while `waiting` is set it reports bytes waiting
// for room.
struct Collector : testtool::AnswerSink {
    platform::Result<void> take_head(const testtool::ResponseHead& h) override {
        head = h;
        return platform::ok();
    }
    bool body(std::string_view data) override {
        largest = std::max(largest, data.size());
        out.append(data);
        return !fail;
    }
    void set_nonblocking(bool) override {}
    std::size_t pending() const override { return waiting ? 1 : 0; }
    bool drain() override { return true; }
    platform::net::socket_handle socket() const override { return platform::net::no_socket; }

    testtool::ResponseHead head;
    std::string out;
    std::size_t largest = 0;
    bool waiting = false;
    bool fail = false;
};

// The body is pushed through in pieces as they arrive and delivered in pieces of at most
// 32768 bytes: a highly compressible body comes out whole, a corrupt one fails with the
// decoder's text, a cut one fails at its end, and a source that stops midway leaves no
// error of the decoder's own.
TEST(GunzipBody, DeliversThroughItsSink) {
    const std::string plain = text(1 << 20);
    struct Case {
        const char* name;
        std::string compressed;
        bool source_fails;
        std::string expect_error;  // "" with expect_plain: success
    } cases[] = {
        {"whole", gzip(plain), false, ""},
        {"corrupt", gzip(plain).substr(0, 10) + std::string(64, 'x'), false, "gzip: corrupt data"},
        {"cut off", gzip(plain).substr(0, 100), false, "unexpected EOF"},
        {"source fails", gzip(plain), true, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        testtool::GunzipStream body;
        Collector sink;
        std::size_t at = 0;
        auto step = testtool::GunzipStream::Step::delivered;
        bool ended = true;
        while (at < tc.compressed.size() && step == testtool::GunzipStream::Step::delivered) {
            if (tc.source_fails && at >= tc.compressed.size() / 2) {
                ended = false;
                break;
            }
            const std::size_t n = std::min<std::size_t>(tc.compressed.size() - at, 700);
            ASSERT_TRUE(body.idle());
            body.take(std::string_view(tc.compressed).substr(at, n));
            at += n;
            step = body.deliver(sink);
        }
        EXPECT_LE(sink.largest, 32768u);
        if (tc.name == std::string("whole")) {
            EXPECT_EQ(step, testtool::GunzipStream::Step::delivered);
            EXPECT_TRUE(body.finish());
            EXPECT_EQ(sink.out, plain);
        } else if (tc.source_fails) {
            EXPECT_FALSE(ended);
            EXPECT_EQ(body.error(), "");
        } else {
            const bool failed = step == testtool::GunzipStream::Step::failed || !body.finish();
            EXPECT_TRUE(failed);
            EXPECT_EQ(body.error().rfind(tc.expect_error, 0), 0u) << body.error();
        }
    }
}

// A sink with bytes waiting stops the delivery; the rest comes once it has room, and a sink
// that fails stops it for good.
TEST(GunzipBody, WaitsForTheSink) {
    const std::string plain = text(300000);
    testtool::GunzipStream body;
    Collector sink;
    body.take(gzip(plain));
    sink.waiting = true;
    EXPECT_EQ(body.deliver(sink), testtool::GunzipStream::Step::waiting);
    EXPECT_EQ(sink.out, "");
    EXPECT_FALSE(body.idle());
    sink.waiting = false;
    EXPECT_EQ(body.deliver(sink), testtool::GunzipStream::Step::delivered);
    EXPECT_TRUE(body.idle());
    EXPECT_TRUE(body.finish());
    EXPECT_EQ(sink.out, plain);

    testtool::GunzipStream cut;
    Collector failing;
    failing.fail = true;
    cut.take(gzip(plain));
    EXPECT_EQ(cut.deliver(failing), testtool::GunzipStream::Step::sink_failed);
    EXPECT_GT(failing.out.size(), 0u);
    EXPECT_LE(failing.out.size(), 32768u);
}

// In front of a relay's sink: only a gzip answer other than 101 arrives decoded, its head
// without the encoding and the length; what the next sink has no room for is held (and
// counted as waiting) until drain(); a corrupt body fails body() with the decoder's text,
// a cut one fails at its end.
TEST(GunzipSink, DecodesOnlyAGzipAnswerAndHoldsWhatTheNextSinkCannotTake) {
    const std::string plain = text(300000);
    const std::string packed = gzip(plain);
    struct Case {
        const char* name;
        int status;
        const char* encoding;
        bool decoded;
    } cases[] = {
        {"gzip", 200, "GZip", true},
        {"switch", 101, "gzip", false},
        {"other coding", 200, "br", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Collector next;
        testtool::GunzipSink sink(next);
        testtool::ResponseHead head{"HTTP/1.1", tc.status, {}};
        head.headers.add("Content-Encoding", tc.encoding);
        head.headers.add("Content-Length", std::to_string(packed.size()));
        ASSERT_TRUE(sink.take_head(head));
        EXPECT_EQ(next.head.headers.has("Content-Encoding"), !tc.decoded);
        EXPECT_EQ(next.head.headers.has("Content-Length"), !tc.decoded);
        EXPECT_TRUE(sink.body(packed));
        EXPECT_EQ(sink.held(), 0u);
        EXPECT_TRUE(sink.end_body());
        EXPECT_EQ(next.out, tc.decoded ? plain : packed);
    }

    Collector full;
    testtool::GunzipSink holding(full);
    testtool::ResponseHead head{"HTTP/1.1 200 OK", 200, {}};
    head.headers.add("Content-Encoding", "gzip");
    ASSERT_TRUE(holding.take_head(head));
    full.waiting = true;
    EXPECT_TRUE(holding.body(packed));
    EXPECT_EQ(full.out, "");
    EXPECT_GT(holding.held(), 0u);
    EXPECT_GT(holding.pending(), holding.held());
    full.waiting = false;
    EXPECT_TRUE(holding.drain());
    EXPECT_EQ(holding.held(), 0u);
    EXPECT_TRUE(holding.end_body());
    EXPECT_EQ(full.out, plain);

    Collector corrupt_next;
    testtool::GunzipSink corrupt(corrupt_next);
    ASSERT_TRUE(corrupt.take_head(head));
    EXPECT_FALSE(corrupt.body(packed.substr(0, 10) + std::string(64, 'x')));
    EXPECT_EQ(corrupt.failure().rfind("gzip: corrupt data", 0), 0u) << corrupt.failure();

    Collector cut_next;
    testtool::GunzipSink cut(cut_next);
    ASSERT_TRUE(cut.take_head(head));
    EXPECT_TRUE(cut.body(packed.substr(0, 100)));
    const auto ended = cut.end_body();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "unexpected EOF");
    EXPECT_EQ(cut.failure(), "");
}

}  // namespace
