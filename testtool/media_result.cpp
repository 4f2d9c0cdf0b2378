/*
 * Writes the test result and its progress rows as compact JSON by appending to one string. Object
 * puts the braces and commas in place through its lifetime, so the nested blocks in to_json decide
 * where each object closes. A result without a quality counts as not measured: figures that would
 * look like real losses or zeros are then written as null.
 */
#include "testtool/media_result.hpp"

#include "platform/json.hpp"

namespace testtool {
namespace {

using namespace platform::json;

constexpr int ms_places = 2;

// Members are written as "key":value pairs separated by commas.
class Object {
public:
    // The braces come from the constructor and the destructor, so an inner Object must be
    // destroyed before the outer one writes its next key.
    explicit Object(std::string& out) : out_(out) { out_ += '{'; }
    ~Object() { out_ += '}'; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Returns the output string so that the caller can append the value straight after the key.
    // One value has to follow before the next call, or the JSON is malformed.
    std::string& key(const char* name) {
        if (!first_) out_ += ',';
        first_ = false;
        append_key(out_, name);
        return out_;
    }
    void number(const char* name, const std::optional<double>& v, int places) {
        std::string& out = key(name);
        if (v) {
            append_decimal(out, *v, places);
        } else {
            append_null(out);
        }
    }
    void count(const char* name, const std::optional<std::uint32_t>& v) {
        std::string& out = key(name);
        if (v) {
            append_int(out, *v);
        } else {
            append_null(out);
        }
    }
    void text(const char* name, std::string_view v) { append_string(key(name), v); }

private:
    std::string& out_;
    bool first_ = true;
};

void append_row(std::string& out, const media::SecondRow& row) {
    Object o(out);
    append_int(o.key("T"), row.t);
    o.number("RttMs", row.rtt_ms, ms_places);
    o.number("JitterMs", row.jitter_ms, ms_places);
    o.count("UpLost", row.up_lost);
    o.count("DownLost", row.down_lost);
}

// Without any answer nothing is known of either direction but that nothing arrived.
void append_direction(std::string& out, const media::DirectionFigures& d, bool measured) {
    Object o(out);
    // Written even when nothing was measured, since a count of zero arrivals is then still true.
    o.count("Received", d.received);
    // Wraps a plain figure so that count() and number() write null for it when nothing was
    // measured.
    const auto known = [measured](auto v) { return measured ? std::optional(v) : std::nullopt; };
    o.count("Lost", known(d.lost));
    o.number("LossPct", known(d.loss_pct), 2);
    o.count("MaxBurst", known(d.max_burst));
    o.number("BurstR", measured ? d.burst_ratio : std::nullopt, 2);
    o.count("Reordered", known(d.reordered));
    o.count("Duplicates", known(d.duplicates));
    o.number("JitterMs", d.jitter_ms, ms_places);
    o.number("PdvP99Ms", d.pdv_p99_ms, ms_places);
}

}  // namespace

std::string to_json(const media::SecondRow& row) {
    std::string out;
    append_row(out, row);
    return out;
}

std::string to_json(const MediaTestResult& result) {
    const media::Figures& f = result.figures;
    const bool measured = result.quality.has_value();
    std::string out;
    // An estimate that saves reallocations, not a limit: 20 rows reserve 512 + 80 * 20 = 2112
    // bytes.
    out.reserve(512 + 80 * f.per_second.size());
    {
        // The block around doc ends its life before the return, so that the closing brace is in
        // the string when it is handed back.
        Object doc(out);
        append_int(doc.key("Sent"), f.sent);
        {
            Object rtt(doc.key("RttMs"));
            rtt.number("Min", f.rtt.min_ms, ms_places);
            rtt.number("Median", f.rtt.median_ms, ms_places);
            rtt.number("P95", f.rtt.p95_ms, ms_places);
            rtt.number("Max", f.rtt.max_ms, ms_places);
        }
        append_direction(doc.key("Up"), f.up, measured);
        append_direction(doc.key("Down"), f.down, measured);
        {
            Object q(doc.key("Quality"));
            const auto& quality = result.quality;
            q.number("DelayMs", quality ? std::optional(quality->delay_ms) : std::nullopt, ms_places);
            q.number("BufferMs", quality ? std::optional(quality->buffer_ms) : std::nullopt, ms_places);
            q.number("R", quality ? std::optional(quality->r) : std::nullopt, 1);
            q.number("Mos", quality ? std::optional(quality->mos) : std::nullopt, 2);
            q.number("MosNoPlc", quality ? std::optional(quality->mos_no_plc) : std::nullopt, 2);
            // Rating is text in either case: without a quality it holds no_media_path instead of
            // null.
            q.text("Rating", quality ? quality->rating : std::string_view(no_media_path));
        }
        // `rows` is the same string as `out`. Object handles commas between members, not between
        // array elements, so the brackets and commas are written by hand here.
        std::string& rows = doc.key("PerSecond");
        rows += '[';
        for (std::size_t i = 0; i < f.per_second.size(); ++i) {
            if (i > 0) rows += ',';
            // A copy, so that blanking the loss counts leaves the result as it was.
            media::SecondRow row = f.per_second[i];
            if (!measured) row.up_lost = row.down_lost = std::nullopt;
            append_row(rows, row);
        }
        rows += ']';
        doc.number("SenderJitterMs", result.sender_jitter_ms, ms_places);
        doc.text("Error", result.error);
    }
    return out;
}

}  // namespace testtool
