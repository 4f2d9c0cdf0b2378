// The query of /mediaTest: defaults, every parameter's range,
// the reasons given for refused values.
#include <gtest/gtest.h>

#include "testtool/media/media_options.hpp"

namespace {

using testtool::parse_media_query;

// An empty query is valid and gives the defaults, whose 20 s at 20 ms make 1000 packets. Each
// parameter is then tried away from its default and at the edges of its range.
TEST(MediaOptions, DefaultsAndValuesInRange) {
    const auto d = parse_media_query("");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->seconds, 20);
    EXPECT_EQ(d->ptime_ms, 20);
    EXPECT_EQ(d->size, 172u);
    EXPECT_EQ(d->port, 5004);
    EXPECT_FALSE(d->stream);
    EXPECT_EQ(d->packets(), 1000u);

    // An unknown parameter, here "other", is ignored and does not refuse the query.
    const auto r = parse_media_query("seconds=5&ptime=30&size=1200&port=40000&stream=1&other=x");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->seconds, 5);
    EXPECT_EQ(r->ptime_ms, 30);
    EXPECT_EQ(r->size, 1200u);
    EXPECT_EQ(r->port, 40000);
    EXPECT_TRUE(r->stream);
    EXPECT_EQ(r->packets(), 166u);  // 5000 / 30, the last one at 4.95 s

    EXPECT_EQ(d->load, testtool::media::LoadDirection::none);
    EXPECT_EQ(d->streams, 4);
    EXPECT_EQ(d->dscp, 46);
    // 15 s is the shortest run allowed with a load, so this sits right on that bound.
    const auto loaded = parse_media_query("load=both&streams=8&dscp=0&seconds=15");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->load, testtool::media::LoadDirection::both);
    EXPECT_EQ(loaded->streams, 8);
    EXPECT_EQ(loaded->dscp, 0);
    EXPECT_EQ(loaded->seconds, 15);

    // The 15 s minimum holds only when a load runs, so none with 5 s passes, and load=up alone
    // passes on the default of 20 s. Leading zeros are read as decimal: 010 is 10, not octal 8.
    for (const char* q : {"load=none&seconds=5", "load=up", "load=down&seconds=60", "streams=1", "dscp=63",
                          "seconds=60&ptime=10", "size=64", "port=1", "port=65535", "stream=0", "ptime=010"}) {
        EXPECT_TRUE(parse_media_query(q)) << q;
    }
}

TEST(MediaOptions, RefusedValuesNameTheParameterAndTheValue) {
    struct Case {
        const char* query;
        const char* reason;
    };
    // The reason quotes the value after decoding: %2B becomes a plus sign, while a bare plus
    // becomes a space. A control character is shown as a question mark. A number too big for 64
    // bits is refused like any other value out of range. The general range is checked before the
    // one for loads, so 61 s with a load names 5 to 60, while 14 s names 15 to 60. A broken escape
    // refuses the query as a whole, without naming a parameter.
    const Case cases[] = {
        {"seconds=4", "seconds must be a whole number from 5 to 60, not \"4\""},
        {"seconds=61", "seconds must be a whole number from 5 to 60, not \"61\""},
        {"seconds=", "seconds must be a whole number from 5 to 60, not \"\""},
        {"seconds=1e1", "seconds must be a whole number from 5 to 60, not \"1e1\""},
        {"seconds=%2B10", "seconds must be a whole number from 5 to 60, not \"+10\""},
        {"seconds=+10", "seconds must be a whole number from 5 to 60, not \" 10\""},
        {"seconds=-5", "seconds must be a whole number from 5 to 60, not \"-5\""},
        {"seconds=%2010", "seconds must be a whole number from 5 to 60, not \" 10\""},
        {"seconds=99999999999999999999", "seconds must be a whole number from 5 to 60, not \"99999999999999999999\""},
        {"ptime=25", "ptime must be 10, 20 or 30, not \"25\""},
        {"ptime=40", "ptime must be 10, 20 or 30, not \"40\""},
        {"ptime=20ms", "ptime must be 10, 20 or 30, not \"20ms\""},
        {"size=63", "size must be a whole number from 64 to 1200, not \"63\""},
        {"size=1201", "size must be a whole number from 64 to 1200, not \"1201\""},
        {"port=0", "port must be a whole number from 1 to 65535, not \"0\""},
        {"port=65536", "port must be a whole number from 1 to 65535, not \"65536\""},
        {"stream=yes", "stream must be 0 or 1, not \"yes\""},
        {"seconds=%0a5", "seconds must be a whole number from 5 to 60, not \"?5\""},
        {"load=sideways", "load must be none, up, down or both, not \"sideways\""},
        {"load=UP", "load must be none, up, down or both, not \"UP\""},
        {"load=", "load must be none, up, down or both, not \"\""},
        {"load=up&seconds=14", "seconds must be a whole number from 15 to 60 with a load, not \"14\""},
        {"load=both&seconds=5", "seconds must be a whole number from 15 to 60 with a load, not \"5\""},
        {"load=up&seconds=61", "seconds must be a whole number from 5 to 60, not \"61\""},
        {"streams=0", "streams must be a whole number from 1 to 8, not \"0\""},
        {"streams=9", "streams must be a whole number from 1 to 8, not \"9\""},
        {"dscp=64", "dscp must be a whole number from 0 to 63, not \"64\""},
        {"dscp=-1", "dscp must be a whole number from 0 to 63, not \"-1\""},
        {"dscp=ef", "dscp must be a whole number from 0 to 63, not \"ef\""},
        {"size=%zz", "the query cannot be read: invalid escape \"%zz\""},
    };
    for (const Case& c : cases) {
        const auto r = parse_media_query(c.query);
        ASSERT_FALSE(r) << c.query;
        EXPECT_EQ(r.error(), c.reason);
        // The reason repeats what the caller sent, so a decoded line break in a value must not
        // split it into two lines.
        EXPECT_EQ(r.error().find('\n'), std::string::npos);
    }
    // Long values are cut to their first 40 characters and three dots, which keeps the reason
    // short whatever the length of the query: of the 100 nines here, 40 are left.
    const auto long_value = parse_media_query("size=" + std::string(100, '9'));
    ASSERT_FALSE(long_value);
    EXPECT_EQ(long_value.error(), "size must be a whole number from 64 to 1200, not \"" + std::string(40, '9') + "...\"");
}

}  // namespace
