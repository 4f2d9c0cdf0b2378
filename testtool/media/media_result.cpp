/*
 * Writes the results of a call quality test as JSON, either one row for a second or the whole
 * document. All of it goes into one string: a helper gets the place that key() or array() gives it
 * and opens an Object there, and inner braces end that object's scope before its parent writes the
 * next member. Whether a reply came back at all, told by the quality having a value, decides which
 * figures are written as numbers and which as null, since a zero would read as a measurement.
 */
#include "testtool/media/media_result.hpp"

#include "platform/json.hpp"

namespace testtool {
namespace {

using namespace platform::json;

constexpr int ms_places = 2;

void append_row(std::string& out, const media::SecondRow& row, std::optional<bool> loaded) {
    Object o(out);
    o.integer("T", row.t);
    o.decimal_or_null("RttMs", row.rtt_ms, ms_places);
    o.decimal_or_null("JitterMs", row.jitter_ms, ms_places);
    o.integer_or_null("UpLost", row.up_lost);
    o.integer_or_null("DownLost", row.down_lost);
    // Left out altogether, not null, when the test has no load.
    if (loaded) o.boolean("Loaded", *loaded);
}

void append_dscp(std::string& out, const media::DscpVerdict& v) {
    Object o(out);
    o.integer_or_null("Sent", v.sent);
    o.integer_or_null("Received", v.received);
    // Changed has three states: true, false, and null where it is not known.
    if (v.changed) {
        o.boolean("Changed", *v.changed);
    } else {
        append_null(o.key("Changed"));
    }
}

// A phase's figures; all null when the phase never ran.
void append_phase(std::string& out, const media::PhaseBlock* b) {
    Object o(out);
    // quality_of() gives no quality without a reply, so its presence stands for a measured phase.
    // The null test comes first, as b is null for a phase that never ran.
    const bool measured = b != nullptr && b->quality.has_value();
    const auto known = [measured](std::optional<double> v) { return measured ? v : std::nullopt; };
    {
        Object rtt(o.key("RttMs"));
        rtt.decimal_or_null("Median", b ? known(b->figures.rtt.median_ms) : std::nullopt, ms_places);
        rtt.decimal_or_null("P95", b ? known(b->figures.rtt.p95_ms) : std::nullopt, ms_places);
    }
    for (const bool up : {true, false}) {
        Object d(o.key(up ? "Up" : "Down"));
        const media::DirectionFigures* f = b ? (up ? &b->figures.up : &b->figures.down) : nullptr;
        d.decimal_or_null("JitterMs", f ? known(f->jitter_ms) : std::nullopt, ms_places);
        // Needs known losses besides a reply, so this can be null in a phase whose other figures
        // are numbers.
        d.decimal_or_null("LossPct", f && f->loss_known ? known(f->loss_pct) : std::nullopt, 2);
        d.decimal_or_null("PdvP99Ms", f ? known(f->pdv_p99_ms) : std::nullopt, ms_places);
    }
    o.decimal_or_null("Mos", measured ? std::optional(b->quality->mos) : std::nullopt, 2);
}

void append_loaded(Object& doc, const media::LoadedResult& l) {
    append_phase(doc.key("Idle"), &l.idle);
    // l.loaded is empty when no packet went out under the load; the member is still written, with
    // nulls in it.
    append_phase(doc.key("Loaded"), l.loaded ? &*l.loaded : nullptr);
    {
        Object load(doc.key("Load"));
        load.text("Direction", media::load_direction_text(l.direction));
        // The streams that started, which can be fewer than the request asked for.
        load.integer("Streams", l.load.streams.up + l.load.streams.down);
        // Null for a direction without a stream, as MediaLoad::stop() sets a rate only where one
        // ran.
        load.decimal_or_null("UpMbps", l.load.up_mbps, 2);
        load.decimal_or_null("DownMbps", l.load.down_mbps, 2);
        load.decimal_or_null("Seconds", l.load.seconds, 2);
    }
    Object bloat(doc.key("Bufferbloat"));
    bloat.decimal_or_null("AddedRttMs", l.added_rtt_ms, ms_places);
    if (l.grade) {
        bloat.text("Grade", *l.grade);
    } else {
        append_null(bloat.key("Grade"));
    }
}

// Without any reply nothing is known of either direction but that nothing arrived; where
// some packets' fate is unknown, so are the direction's losses.
void append_direction(std::string& out, const media::DirectionFigures& d, bool measured,
                      const media::DscpVerdict& dscp) {
    Object o(out);
    // known() needs a reply, loss() needs known losses as well. With a reply but unknown losses,
    // Reordered is a number while Lost is null.
    const bool loss_known = measured && d.loss_known;
    const auto known = [measured](auto v) { return measured ? std::optional(v) : std::nullopt; };
    const auto loss = [loss_known](auto v) { return loss_known ? std::optional(v) : std::nullopt; };
    // Null in one case only: replies came, but the losses are unknown. Without any reply the count
    // itself is written.
    o.integer_or_null("Received", !measured || d.loss_known ? std::optional(d.received) : std::nullopt);
    o.integer_or_null("Lost", loss(d.lost));
    o.decimal_or_null("LossPct", loss(d.loss_pct), 2);
    o.integer_or_null("MaxBurst", loss(d.max_burst));
    // burst_ratio is optional already, so it is passed on as it is; loss() would wrap it a second
    // time. The same goes for the two worst loss figures below.
    o.decimal_or_null("BurstR", loss_known ? d.burst_ratio : std::nullopt, 2);
    o.integer_or_null("Reordered", known(d.reordered));
    o.integer_or_null("Duplicates", known(d.duplicates));
    o.decimal_or_null("JitterMs", d.jitter_ms, ms_places);
    o.decimal_or_null("PdvP99Ms", d.pdv_p99_ms, ms_places);
    o.decimal_or_null("Worst15sLossPct", loss_known ? d.worst_15s_loss_pct : std::nullopt, 2);
    o.decimal_or_null("Worst200msBurstLossPct", loss_known ? d.worst_200ms_burst_loss_pct : std::nullopt, 2);
    o.decimal_or_null("Worst15sJitterMs", d.worst_15s_jitter_ms, ms_places);
    append_dscp(o.key("Dscp"), dscp);
}

}  // namespace

// The row goes out as given; blanking the losses of a run without replies is done only for the
// whole document.
std::string to_json(const media::SecondRow& row, std::optional<bool> loaded) {
    std::string out;
    append_row(out, row, loaded);
    return out;
}

std::string to_json(const MediaTestResult& result) {
    const media::Figures& f = result.figures;
    const bool measured = result.quality.has_value();
    std::string out;
    // Room for the fixed part and 80 bytes a row, 5312 bytes for 60 rows; a longer document only
    // makes the string grow.
    out.reserve(512 + 80 * f.per_second.size());
    {
        Object doc(out);
        doc.integer("Sent", f.sent);
        {
            Object rtt(doc.key("RttMs"));
            rtt.decimal_or_null("Min", f.rtt.min_ms, ms_places);
            rtt.decimal_or_null("Median", f.rtt.median_ms, ms_places);
            rtt.decimal_or_null("P95", f.rtt.p95_ms, ms_places);
            rtt.decimal_or_null("Max", f.rtt.max_ms, ms_places);
        }
        append_direction(doc.key("Up"), f.up, measured, result.up_dscp);
        append_direction(doc.key("Down"), f.down, measured, result.down_dscp);
        {
            Object q(doc.key("Quality"));
            const auto& quality = result.quality;
            q.decimal_or_null("DelayMs", quality ? std::optional(quality->delay_ms) : std::nullopt, ms_places);
            q.decimal_or_null("BufferMs", quality ? std::optional(quality->buffer_ms) : std::nullopt, ms_places);
            q.decimal_or_null("R", quality ? std::optional(quality->r) : std::nullopt, 1);
            q.decimal_or_null("Mos", quality ? std::optional(quality->mos) : std::nullopt, 2);
            q.decimal_or_null("MosNoPlc", quality ? std::optional(quality->mos_no_plc) : std::nullopt, 2);
            q.text("Rating", quality ? quality->rating : std::string_view(no_media_path));
        }
        const media::LoadedResult* loaded = result.loaded ? &*result.loaded : nullptr;
        const int ptime_ms = result.ptime_ms;
        doc.array("PerSecond", f.per_second, [measured, loaded, ptime_ms](std::string& rows, media::SecondRow row) {
            // row is this lambda's own copy, so the figures in result keep their values.
            if (!measured) row.up_lost = row.down_lost = std::nullopt;
            // Without a load the rows carry no Loaded member; with one, each row is marked by
            // second_loaded(), as the progress rows are.
            append_row(rows, row,
                       loaded ? std::optional(media::second_loaded(row.t, loaded->loaded_from, ptime_ms))
                              : std::nullopt);
        });
        doc.decimal_or_null("SenderJitterMs", result.sender_jitter_ms, ms_places);
        if (loaded) append_loaded(doc, *loaded);
        doc.text("Error", result.error);
    }
    return out;
}

}  // namespace testtool
