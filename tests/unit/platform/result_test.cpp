#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

platform::Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return platform::fail(std::string("not a digit: ") + c);
    return c - '0';
}

platform::Result<void> check_even(int n) {
    if (n % 2 != 0) return platform::fail("odd");
    return platform::ok();
}

TEST(Result, CarriesTheValueOrTheErrorText) {
    auto seven = parse_digit('7');
    ASSERT_TRUE(seven.ok());
    EXPECT_EQ(*seven, 7);
    auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit: x");

    EXPECT_TRUE(check_even(4).ok());
    auto odd = check_even(3);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(), "odd");
}

TEST(Result, MovesAValueThatCannotBeCopied) {
    platform::Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    std::unique_ptr<int> taken = std::move(r).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 5);
}

}  // namespace
