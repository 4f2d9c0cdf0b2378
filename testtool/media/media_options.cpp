/*
 * Turns the raw query of a media test request into a MediaRequest, or into the reason it is
 * refused. parse_media_query() starts from the struct's defaults, runs a table of numeric
 * parameters through read() and whole_in(), then makes the checks that a plain range cannot
 * express, and copies the numbers over when all have passed. The first failure ends it, so one
 * reason is told however many values are wrong.
 */
#include "testtool/media/media_options.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "platform/query.hpp"

namespace testtool {
namespace {

// The value shown in a reason: quoted, at most 40 bytes, control bytes as "?".
std::string shown(std::string_view value) {
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size() && i < 40; ++i) {
        // Unsigned, since a byte from 0x80 up can be negative as a char and would then count as
        // below 0x20 and turn into "?".
        const unsigned char c = static_cast<unsigned char>(value[i]);
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    if (value.size() > 40) out += "...";
    return out + "\"";
}

// A whole decimal number in [low, high] written without sign or blanks.
std::optional<long> whole_in(std::string_view text, long low, long high) {
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "12a" is caught by the end
    // check. It accepts a minus sign, hence the test for one, while a plus or a blank is already
    // an error to it. The empty test comes first because front() needs a character.
    if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

struct Parameter {
    const char* name;
    const char* rule;  // what the reason says the value must be
    long low;
    long high;
};

// The value of a numeric parameter when present; fills `out` or returns the reason.
platform::Result<void> read(std::string_view raw_query, const Parameter& p, long& out) {
    platform::Result<std::optional<std::string>> value = platform::query::first_value(raw_query, p.name);
    if (!value) return platform::fail("the query cannot be read: " + value.error());
    // An absent parameter leaves out at the default the caller put there.
    if (!*value) return platform::ok();
    const std::optional<long> n = whole_in(**value, p.low, p.high);
    if (!n) return platform::fail(std::string(p.name) + " must be " + p.rule + ", not " + shown(**value));
    out = *n;
    return platform::ok();
}

}  // namespace

platform::Result<MediaRequest> parse_media_query(std::string_view raw_query) {
    MediaRequest r;
    // The values stay longs while they are checked; the ranges in the table ensure that the casts
    // at the end lose nothing.
    long seconds = r.seconds, ptime = r.ptime_ms, size = static_cast<long>(r.size), port = r.port,
         stream = 0, streams = r.streams, dscp = r.dscp;
    const struct {
        Parameter p;
        long& out;
    } table[] = {
        {{"seconds", "a whole number from 5 to 60", 5, 60}, seconds},
        {{"ptime", "10, 20 or 30", 10, 30}, ptime},
        {{"size", "a whole number from 64 to 1200", 64, 1200}, size},
        {{"port", "a whole number from 1 to 65535", 1, 65535}, port},
        {{"stream", "0 or 1", 0, 1}, stream},
        {{"streams", "a whole number from 1 to 8", media::min_streams, media::max_streams}, streams},
        {{"dscp", "a whole number from 0 to 63", 0, 63}, dscp},
    };
    for (const auto& entry : table) {
        if (platform::Result<void> ok = read(raw_query, entry.p, entry.out); !ok) {
            return platform::fail(ok.error());
        }
    }
    // The table lets through 10 to 30; 25 leaves 5 here and is refused, so only 10, 20 and 30
    // pass.
    if (ptime % 10 != 0) {
        // The loop has already read this name from this query without error, so the result is used
        // unchecked. The text is fetched again to show it as it was written.
        const std::optional<std::string> text = *platform::query::first_value(raw_query, "ptime");
        return platform::fail("ptime must be 10, 20 or 30, not " + shown(text.value_or("")));
    }
    platform::Result<std::optional<std::string>> load = platform::query::first_value(raw_query, "load");
    if (!load) return platform::fail("the query cannot be read: " + load.error());
    if (*load) {
        const std::optional<media::LoadDirection> direction = media::parse_load_direction(**load);
        if (!direction) return platform::fail("load must be none, up, down or both, not " + shown(**load));
        r.load = *direction;
    }
    // seconds=10 passes the table but is refused here together with load=up.
    if (r.load != media::LoadDirection::none && seconds < 15) {
        return platform::fail("seconds must be a whole number from 15 to 60 with a load, not \"" +
                              std::to_string(seconds) + "\"");
    }
    r.streams = static_cast<int>(streams);
    r.dscp = static_cast<int>(dscp);
    r.seconds = static_cast<int>(seconds);
    r.ptime_ms = static_cast<int>(ptime);
    r.size = static_cast<std::size_t>(size);
    r.port = static_cast<std::uint16_t>(port);
    r.stream = stream == 1;
    return r;
}

}  // namespace testtool
