// The /mediaTest query: any text either gives values within their ranges or one reason line.
#include "fuzz/fuzz_support.hpp"
#include "platform/query.hpp"
#include "testtool/media/media_options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query = fuzz::as_text(data, size);
    const platform::Result<testtool::MediaRequest> r = testtool::parse_media_query(query);
    if (r) {
        FUZZ_CHECK(r->seconds >= 5 && r->seconds <= 60);
        FUZZ_CHECK(r->ptime_ms == 10 || r->ptime_ms == 20 || r->ptime_ms == 30);
        FUZZ_CHECK(r->size >= 64 && r->size <= 1200);
        FUZZ_CHECK(r->port >= 1);
        // The bounds follow from duration divided by packet interval: 5 s at 30 ms gives 5000 / 30
        // = 166 whole packets, and 60 s at 10 ms gives 6000.
        FUZZ_CHECK(r->packets() >= 166 && r->packets() <= 6000);
        FUZZ_CHECK(r->streams >= 1 && r->streams <= 8);
        FUZZ_CHECK(r->dscp >= 0 && r->dscp <= 63);
        // Asking for load raises the shortest accepted run from 5 to 15 seconds.
        FUZZ_CHECK(r->load == testtool::media::LoadDirection::none || r->seconds >= 15);
    } else {
        // A refusal must carry a reason that stays on one line and under 200 bytes, however long
        // the query was.
        FUZZ_CHECK(!r.error().empty());
        FUZZ_CHECK(r.error().find('\n') == std::string::npos);
        FUZZ_CHECK(r.error().find('\r') == std::string::npos);
        FUZZ_CHECK(r.error().size() < 200);
    }
    // Checked for refused queries as well; both levels must hold before the inner value may be
    // read.
    const auto value = platform::query::first_value(query, "seconds");
    if (value && *value) FUZZ_CHECK(value->value().size() <= query.size());
    return 0;
}
