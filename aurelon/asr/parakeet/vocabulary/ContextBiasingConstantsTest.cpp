/*
 * Pins down the size tiers of the rescorer and how the tuning values react to good, odd and
 * missing environment text. The environment tests walk a table: a scoped override sets the
 * variable, the accessor is called while it is in force, and the next row brings its own value.
 * That depends on the accessors reading the environment on each call, since a value cached at the
 * first row would fail the later ones.
 */
#include "aurelon/asr/parakeet/vocabulary/ContextBiasingConstants.h"

#include <cmath>

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

using Constants = ContextBiasingConstants;

TEST(ContextBiasingConstantsTest, VocabularySizeTiers) {
    struct Case {
        std::int64_t size;
        float minSimilarity;
    };
    // The sizes sit on both sides of each limit: 10 still gets 0.5 and 11 gets 0.55, while 100
    // stays at 0.55 and 101 moves to 0.6. A negative size counts as the smallest tier, and the
    // boost is 4.5 in each row.
    const Case cases[] = {{-3, 0.5f},   {0, 0.5f},   {10, 0.5f},    {11, 0.55f},
                          {100, 0.55f}, {101, 0.6f}, {10'000, 0.6f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Constants::rescorerConfig(c.size), (Constants::VocabSizeConfig{c.minSimilarity, 4.5f}));
    }
}

TEST(ContextBiasingConstantsTest, TaperPivotAcceptsOnlyWholeSignedIntegers) {
    struct Case {
        const char* value;
        std::int64_t expected;
    };
    // Twenty nines overflow 64 bits and fall back to 1 instead of sticking at the largest value,
    // while both 64-bit bounds still read exactly.
    const Case cases[] = {
        {nullptr, 1},
        {"", 1},
        {"2.5", 1},
        {" 3", 1},
        {"3 ", 1},
        {"+", 1},
        {"-", 1},
        {"+4", 4},
        {"-2", -2},
        {"7", 7},
        {"99999999999999999999", 1},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ::testing::ScopedEnvironment env("AUREL_CBW_TAPER_PIVOT", c.value);
        EXPECT_EQ(Constants::defaultShortTermCbwTaperPivot(), c.expected);
    }
}

TEST(ContextBiasingConstantsTest, TaperExponentNeedsTheWholeValueToBeANumber) {
    struct Case {
        const char* value;
        float expected;
    };
    // Hexadecimal text is a valid float, so "0x10" gives 16, but one blank at either end brings
    // back 2.0.
    const Case cases[] = {{nullptr, 2.0f},  {"1.5", 1.5f},   {"1.5 ", 2.0f},  {" 1.5", 2.0f}, {"abc", 2.0f},
                          {"1e3", 1000.0f}, {"-0.5", -0.5f}, {"0x10", 16.0f}, {"", 2.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ::testing::ScopedEnvironment env("AUREL_CBW_TAPER_EXP", c.value);
        EXPECT_EQ(Constants::defaultShortTermCbwTaperExponent(), c.expected);
    }
    ::testing::ScopedEnvironment nan("AUREL_CBW_TAPER_EXP", "nan");
    // NaN never equals itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(Constants::defaultShortTermCbwTaperExponent()));
}

TEST(ContextBiasingConstantsTest, RescueSimilaritiesAreUsedUnclamped) {
    {
        ::testing::ScopedEnvironment env("AUREL_SPOTTER_MIN_SIM", "1.7");
        // 1.7 lies above the range of a similarity and still comes back as it is, unlike a term's
        // own minSimilarity.
        EXPECT_EQ(Constants::defaultSpotterRescueMinSimilarity(), 1.7f);
    }
    ::testing::ScopedEnvironment unset("AUREL_SPOTTER_MIN_SIM", nullptr);
    EXPECT_EQ(Constants::defaultSpotterRescueMinSimilarity(), 0.3f);
    ::testing::ScopedEnvironment multi("AUREL_SPOTTER_MIN_SIM_MULTI", "0.65");
    EXPECT_EQ(Constants::defaultSpotterRescueMultiWordMinSimilarity(), 0.65f);
}

TEST(ContextBiasingConstantsTest, RescueSwitchReadsBooleanWordsWithoutTrimming) {
    struct Case {
        const char* value;
        bool expected;
    };
    // Unrecognised words such as "maybe" or " off" give the built-in true, so a blank in front of
    // "off" leaves the rescue on.
    const Case cases[] = {{nullptr, true}, {"OFF", false}, {"No", false},   {"0", false}, {"false", false},
                          {"YES", true},   {"on", true},   {"maybe", true}, {"", true},   {" off", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ::testing::ScopedEnvironment env("AUREL_SPOTTER_RESCUE", c.value);
        EXPECT_EQ(Constants::defaultSpotterRescueEnabled(), c.expected);
    }
}

}  // namespace
}  // namespace aurelon
