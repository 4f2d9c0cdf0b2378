// The test server's answer as the client's own connections read it: any bytes, in any
// pieces. The first two bytes choose where the rest is split and whether the connection ends
// after it; the outcome must be the same as for the bytes read whole.
#include "fuzz/fuzz_support.hpp"
#include "testtool/outbound/http1/answer_reader.hpp"

namespace {

using testtool::AnswerReader;

struct Outcome {
    int status = 0;
    std::string body;
    std::size_t trailers = 0;
    bool ended = false;
    bool reusable = false;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

Outcome read(const std::vector<std::string_view>& pieces, bool closed, bool head_request) {
    AnswerReader r(head_request);
    Outcome out;
    std::size_t given = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view in = pieces[i];
        given += in.size();
        const bool at_end = closed && i + 1 == pieces.size();
        for (;;) {
            const std::size_t before = in.size();
            const AnswerReader::Step step = r.next(in, at_end);
            FUZZ_CHECK(in.size() <= before);
            if (step == AnswerReader::Step::more) {
                FUZZ_CHECK(in.empty());  // every byte is taken before more are asked for
                break;
            }
            if (step == AnswerReader::Step::head) {
                out.status = r.head().status;
                FUZZ_CHECK(out.status >= 200 || out.status == 101);
            }
            if (step == AnswerReader::Step::body) {
                FUZZ_CHECK(!r.piece().empty() && r.piece().size() <= AnswerReader::max_piece);
                out.body += r.piece();
                FUZZ_CHECK(out.body.size() <= given);
            }
            if (step == AnswerReader::Step::error) {
                FUZZ_CHECK(!r.error().empty());
                out.error = r.error();
                return out;
            }
            if (step == AnswerReader::Step::end) {
                FUZZ_CHECK(out.status != 0);
                out.ended = true;
                out.reusable = r.reusable();
                FUZZ_CHECK(!(out.reusable && at_end));
                out.trailers = r.trailers().fields().size();
                if (!in.empty()) FUZZ_CHECK(!out.reusable);
                return out;
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool closed = (data[0] & 1) != 0;
    const bool head_request = (data[0] & 2) != 0;
    const std::string_view bytes = fuzz::as_text(data + 2, size - 2);
    const std::size_t at = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
    const Outcome whole = read({bytes}, closed, head_request);
    const Outcome split = read({bytes.substr(0, at), bytes.substr(at)}, closed, head_request);
    // Bytes after a complete answer may be seen in one reading and not in the other.
    if (whole.ended && split.ended) {
        Outcome a = whole, b = split;
        a.reusable = b.reusable = false;
        FUZZ_CHECK(a == b);
    } else {
        FUZZ_CHECK(whole == split);
    }
    return 0;
}
