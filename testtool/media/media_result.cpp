#include "testtool/media/media_result.hpp"

#include "platform/json.hpp"

namespace testtool {
namespace {

using namespace platform::json;

constexpr int ms_places = 2;

void append_row(std::string& out, const media::SecondRow& row) {
    Object o(out);
    o.integer("T", row.t);
    o.decimal_or_null("RttMs", row.rtt_ms, ms_places);
    o.decimal_or_null("JitterMs", row.jitter_ms, ms_places);
    o.integer_or_null("UpLost", row.up_lost);
    o.integer_or_null("DownLost", row.down_lost);
}

// Without any reply nothing is known of either direction but that nothing arrived; where
// some packets' fate is unknown, so are the direction's losses.
void append_direction(std::string& out, const media::DirectionFigures& d, bool measured) {
    Object o(out);
    const bool loss_known = measured && d.loss_known;
    const auto known = [measured](auto v) { return measured ? std::optional(v) : std::nullopt; };
    const auto loss = [loss_known](auto v) { return loss_known ? std::optional(v) : std::nullopt; };
    o.integer_or_null("Received", !measured || d.loss_known ? std::optional(d.received) : std::nullopt);
    o.integer_or_null("Lost", loss(d.lost));
    o.decimal_or_null("LossPct", loss(d.loss_pct), 2);
    o.integer_or_null("MaxBurst", loss(d.max_burst));
    o.decimal_or_null("BurstR", loss_known ? d.burst_ratio : std::nullopt, 2);
    o.integer_or_null("Reordered", known(d.reordered));
    o.integer_or_null("Duplicates", known(d.duplicates));
    o.decimal_or_null("JitterMs", d.jitter_ms, ms_places);
    o.decimal_or_null("PdvP99Ms", d.pdv_p99_ms, ms_places);
    o.decimal_or_null("Worst15sLossPct", loss_known ? d.worst_15s_loss_pct : std::nullopt, 2);
    o.decimal_or_null("Worst200msBurstLossPct", loss_known ? d.worst_200ms_burst_loss_pct : std::nullopt, 2);
    o.decimal_or_null("Worst15sJitterMs", d.worst_15s_jitter_ms, ms_places);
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
        append_direction(doc.key("Up"), f.up, measured);
        append_direction(doc.key("Down"), f.down, measured);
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
        doc.array("PerSecond", f.per_second, [measured](std::string& rows, media::SecondRow row) {
            if (!measured) row.up_lost = row.down_lost = std::nullopt;
            append_row(rows, row);
        });
        doc.decimal_or_null("SenderJitterMs", result.sender_jitter_ms, ms_places);
        doc.text("Error", result.error);
    }
    return out;
}

}  // namespace testtool
