/*
 * Checks that the capacity names, the bucket sizes and the generation budget of Chatterbox Nano
 * agree with each other and with the constants.
 */
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoConstants.h"

#include <gtest/gtest.h>

#include "aurelon/shared/download/FamilyTypes.h"

namespace aurelon {
namespace {

using Capacity = ChatterboxNanoOutputCapacity;

TEST(ChatterboxNanoConstantsTest, CapacitiesReadOnlyTheirExactRawValues) {
    EXPECT_EQ(chatterboxNanoOutputCapacity("extended"), Capacity::extended);
    EXPECT_EQ(chatterboxNanoOutputCapacity("standard"), Capacity::standard);
    EXPECT_EQ(chatterboxNanoOutputCapacity("Extended"), std::nullopt);
    // Both capacities must survive the trip to their raw value and back, and the mel bucket must
    // hold two frames for each flow token.
    for (const auto capacity : {Capacity::standard, Capacity::extended}) {
        EXPECT_EQ(chatterboxNanoOutputCapacity(rawValue(capacity)), capacity);
        EXPECT_EQ(melFrameBucket(capacity), 2 * flowTokenBucket(capacity));
    }
    // The standard sizes can be read from the constants or through the capacity functions; a
    // change to one alone fails here.
    EXPECT_EQ(flowTokenBucket(Capacity::standard), ChatterboxNanoConstants::flowTokenBucket);
    EXPECT_EQ(melFrameBucket(Capacity::standard), ChatterboxNanoConstants::melFrameBucket);
}

TEST(ChatterboxNanoConstantsTest, GenerationBudgetLeavesRoomForThePromptAndTheSilenceCodes) {
    struct Case {
        Capacity capacity;
        std::int64_t promptTokens;
        std::int64_t budget;
    };
    // The budget is the token bucket less the prompt less 3 silence codes, never below zero: 500 -
    // 150 - 3 = 347. A prompt of 496 leaves 1 token, 497 leaves none, and 600 would give -103 but
    // yields 0.
    const Case cases[] = {
        {Capacity::standard, 150, 347}, {Capacity::extended, 150, 847}, {Capacity::standard, 600, 0},
        {Capacity::standard, 497, 0},   {Capacity::standard, 496, 1},   {Capacity::extended, 497, 500},
        {Capacity::standard, 0, 497},   {Capacity::extended, 0, 997},   {Capacity::extended, 5000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.capacity)) + " " + std::to_string(c.promptTokens));
        EXPECT_EQ(generationBudget(c.capacity, c.promptTokens), c.budget);
    }
    // The flow model takes prompt, generated speech and the appended silence codes together.
    EXPECT_EQ(generationBudget(Capacity::standard, 150) + 150 + ChatterboxNanoConstants::silenceTokenCount,
              ChatterboxNanoConstants::flowTokenBucket);
}

}  // namespace
}  // namespace aurelon
