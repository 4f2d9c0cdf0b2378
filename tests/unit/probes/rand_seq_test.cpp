/*
 * Pins the token alphabet and the random strings drawn from it: the size of the alphabet, the
 * letters it omits, the lengths asked for and the reach of the draws.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "testtool/probes/rand_seq.hpp"

namespace {

TEST(Letters, FiftySixDistinctSymbolsWithoutTheLeftOutLetters) {
    EXPECT_EQ(testtool::letters.size(), 56u);
    EXPECT_EQ(std::set<char>(testtool::letters.begin(), testtool::letters.end()).size(), 56u);
    EXPECT_EQ(testtool::letters.find_first_of("stuvwW"), std::string::npos);
    EXPECT_EQ(testtool::letters.back(), '0');
}

TEST(RandSeq, LengthsAsAsked) {
    for (std::size_t n : {0u, 1u, 9u, 14u, 20u, 1000u}) {
        EXPECT_EQ(testtool::randSeq(n).size(), n);
    }
}

TEST(RandSeq, DrawsEverySymbolOfTheAlphabetAndNothingElse) {
    // 20000 draws: a symbol that never shows up is out of reach of the index range.
    std::map<char, int> seen;
    // Even draws give each symbol about 357 hits (20000 / 56), so a symbol missing by chance is
    // practically ruled out.
    for (char c : testtool::randSeq(20000)) ++seen[c];
    EXPECT_EQ(seen.size(), 56u);
    for (const auto& [symbol, count] : seen) {
        EXPECT_NE(testtool::letters.find(symbol), std::string::npos) << symbol;
    }
}

TEST(RandSeq, SuccessiveTokensDiffer) {
    EXPECT_NE(testtool::randSeq(20), testtool::randSeq(20));
}

}  // namespace
