// The process environment as the agent reads it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/environment.hpp"

namespace {

// Both variables are set with overwrite on and the third is removed first, so values inherited
// from the calling shell cannot change the result.
TEST(EnvironmentLookup, TellsUnsetFromEmpty) {
    ::setenv("TESTTOOL_LOOKUP_EMPTY", "", 1);
    ::setenv("TESTTOOL_LOOKUP_VALUE", "a b", 1);
    ::unsetenv("TESTTOOL_LOOKUP_UNSET");
    // An optional holding "" differs from nullopt, which is what separates this check from the
    // last one.
    EXPECT_EQ(platform::env::lookup("TESTTOOL_LOOKUP_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(platform::env::lookup("TESTTOOL_LOOKUP_VALUE"), std::optional<std::string>("a b"));
    EXPECT_EQ(platform::env::lookup("TESTTOOL_LOOKUP_UNSET"), std::nullopt);
    ::unsetenv("TESTTOOL_LOOKUP_EMPTY");
    ::unsetenv("TESTTOOL_LOOKUP_VALUE");
}

}  // namespace
