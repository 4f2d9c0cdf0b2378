// The query reader: values decoded as a browser's form encoding writes them, malformed escapes.
#include "platform/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(QueryReader, FirstValueDecodedAsAFormWritesIt) {
    struct Case {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"a=1&b=2", "b", "2"},
        {"a=1&a=2", "a", "1"},
        {"a", "a", ""},
        {"a=", "a", ""},
        {"x=%41%2b+c", "x", "A+ c"},
        {"%73econds=9", "seconds", "9"},
        {"p%61ttern=str%65am+x", "pattern", "stream x"},
        {"&&a=1&", "a", "1"},
        {"b=1", "a", std::nullopt},
        {"xx=1", "x", std::nullopt},
        {"", "a", std::nullopt},
        {"a=x=y", "a", "x=y"},
    };
    for (const Case& c : cases) {
        const auto got = platform::query::first_value(c.query, c.name);
        ASSERT_TRUE(got) << c.query;
        EXPECT_EQ(*got, c.value) << c.query;
    }
    for (const char* bad : {"a=%4", "a=%zz", "%=1&a=2", "a=1%", "a=%zz%4"}) {
        EXPECT_FALSE(platform::query::first_value(bad, "a")) << bad;
    }
    // The reason stays one line whatever the malformed escape holds.
    EXPECT_EQ(platform::query::first_value("a=%\r\n", "a").error(), "invalid escape \"%??\"");
}

TEST(QueryReader, ValueIsHoldsOnlyForTheFirstWellFormedMatch) {
    EXPECT_TRUE(platform::query::value_is("pattern=stream&stream=1", "stream", "1"));
    EXPECT_TRUE(platform::query::value_is("pattern=str%65am", "pattern", "stream"));
    EXPECT_FALSE(platform::query::value_is("stream=0&stream=1", "stream", "1"));
    EXPECT_FALSE(platform::query::value_is("", "stream", "1"));
    EXPECT_FALSE(platform::query::value_is("stream=1%zz", "stream", "1"));
}

}  // namespace
