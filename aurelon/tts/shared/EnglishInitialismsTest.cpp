/*
 * Pins the full contents of the set, so adding or removing a word requires a change here too.
 */
#include "aurelon/tts/shared/EnglishInitialisms.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(EnglishInitialismsTest, MembershipIsExactAndCaseSensitive) {
    const auto& words = EnglishInitialisms::letterNameOverrides();
    EXPECT_EQ(words, (std::unordered_set<std::string>{"AI", "US"}));
    for (const char* other : {"us", "Ai", "ai", "USA", "U.S."}) EXPECT_EQ(words.count(other), 0u) << other;
}

}  // namespace
}  // namespace aurelon
