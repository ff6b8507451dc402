/*
 * Pins down how embeddings are compared, checked, blended and averaged, and how speaker records
 * are matched, created, updated and merged, with GoogleTest cases that depend on no state from one
 * another. The helpers supply fixed timestamps and axis-aligned unit vectors, so expected
 * distances, orders and blends can be worked out by hand. Refusals are checked twice where it
 * matters: by the returned infinity, false or empty optional, and by the captured log lines. Those
 * lines are compared as full text, so the wording and number format of a message are part of what
 * must stay stable.
 */
#include "aurelon/diarizer/clustering/SpeakerUtilities.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/offline/utils/VDSPOperations.h"
#include "platform/accelerate/VectorOps.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using Date = SpeakerUtilities::Date;
using std::chrono::seconds;

// A fixed base instead of the current time keeps expected timestamps exact and the sort orders
// repeatable.
const Date epoch2001 = Date(seconds(978'307'200));
constexpr float inf = std::numeric_limits<float>::infinity();
const char* const segmentId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

Date at(int s) {
    return epoch2001 + seconds(s);
}

// The axis wraps at size, so a running index such as the one in history stays in bounds for any
// count. The size must not be zero, because the index is taken modulo it.
std::vector<float> unit(std::size_t size, std::size_t axis) {
    std::vector<float> v(size, 0.0f);
    v[axis % size] = 1.0f;
    return v;
}

// Builds entries prefix0, prefix1 and so on, oldest first when stepSeconds is positive. A step of
// 0 gives all entries the same timestamp, which the merge test uses to create ties. The embeddings
// point along successive axes, so up to 64 entries are mutually orthogonal.
std::vector<RawEmbedding> history(const std::string& prefix, int count, int firstSecond, int stepSeconds) {
    std::vector<RawEmbedding> list;
    for (int i = 0; i < count; ++i)
        list.emplace_back(prefix + std::to_string(i), unit(64, static_cast<std::size_t>(i)),
                          at(firstSecond + i * stepSeconds));
    return list;
}

TEST(SpeakerUtilitiesTest, CosineDistanceOfTypicalPairs) {
    testing::LogCapture logs;
    // Four halves have a sum of squares of exactly 1, and the products below are exact in binary,
    // so these distances can be compared with EXPECT_EQ. With the opposite vector the dot product
    // is -1 and the distance 1 - (-1) = 2.
    const std::vector<float> a = {0.5f, 0.5f, 0.5f, 0.5f};
    const std::vector<float> opposite = {-0.5f, -0.5f, -0.5f, -0.5f};
    const std::vector<float> orthogonal = {0.5f, -0.5f, 0.5f, -0.5f};
    const std::vector<float> scaled = {3, 3, 3, 3};  // same direction, not unit length
    EXPECT_EQ(SpeakerUtilities::cosineDistance(a, a), 0.0f);
    EXPECT_EQ(SpeakerUtilities::cosineDistance(a, opposite), 2.0f);
    EXPECT_EQ(SpeakerUtilities::cosineDistance(a, orthogonal), 1.0f);
    // The scaled vector has a sum of squares of 36, so the unit-length shortcut does not apply.
    // The full formula gives 6 / (1 x 6) = 1, hence distance 0; taking the raw dot product would
    // give -5.
    EXPECT_EQ(SpeakerUtilities::cosineDistance(a, scaled), 0.0f);
    // Here the dot product is 2 and the norms are sqrt(2) and 2, so the cosine is 1 / sqrt(2).
    // That value is not exact in floating point, which is why a tolerance is used.
    EXPECT_NEAR(SpeakerUtilities::cosineDistance(std::vector<float>{1, 1}, std::vector<float>{0, 2}),
                1.0f - 1.0f / std::sqrt(2.0f), 1e-6f);
    EXPECT_NEAR(SpeakerUtilities::cosineDistance(std::vector<float>{0.6f, 0.8f}, std::vector<float>{-4, 3}),
                1.0f, 1e-6f);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(SpeakerUtilitiesTest, ImpossibleComparisonsAreInfiniteAndLogged) {
    struct Case {
        std::vector<float> a, b;
        const char* line;
    };
    // Two empty vectors have equal lengths but are still refused as invalid. A NaN makes the sum
    // of squares NaN, and such a vector is reported with the same warning as a zero one, so NaN
    // never comes back as a distance.
    const Case cases[] = {
        {std::vector<float>(256, 0.1f), std::vector<float>(192, 0.1f),
         "ERROR SpeakerUtilities: Invalid embeddings: a.count=256, b.count=192"},
        {std::vector<float>(192, 0.1f), std::vector<float>(256, 0.1f),
         "ERROR SpeakerUtilities: Invalid embeddings: a.count=192, b.count=256"},
        {{}, {}, "ERROR SpeakerUtilities: Invalid embeddings: a.count=0, b.count=0"},
        {std::vector<float>(256, 0.0f), std::vector<float>(256, 0.1f),
         "WARN SpeakerUtilities: Zero magnitude embedding detected"},
        {std::vector<float>(3, 0.1f), std::vector<float>(3, 0.0f),
         "WARN SpeakerUtilities: Zero magnitude embedding detected"},
        {{1, std::nanf("")}, {1, 0}, "WARN SpeakerUtilities: Zero magnitude embedding detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A capture per case keeps the lines of earlier cases out, so the comparison below also
        // proves that one refusal logs exactly one line.
        testing::LogCapture logs;
        EXPECT_EQ(SpeakerUtilities::cosineDistance(c.a, c.b), inf);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{c.line});
    }
}

TEST(SpeakerUtilitiesTest, PrecomputedSquaresGiveTheSameDistance) {
    std::mt19937 random(8);
    std::normal_distribution<float> value;
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<float> a(256), b(256);
        for (auto& v : a) v = value(random);
        for (auto& v : b) v = value(random);
        // Even trials use unit vectors and take the dot-product shortcut; odd trials keep raw
        // normal values, whose sum of squares is around 256, and take the full formula. Both
        // routes must agree between the two overloads.
        if (trial % 2 == 0) {
            a = VDSPOperations::l2Normalize(a);
            b = VDSPOperations::l2Normalize(b);
        }
        // The sum must come from svesq, as the header asks. A plain loop could add in another
        // order and differ in the last bit, and the comparison below is exact.
        const float squares = platform::accelerate::svesq(a.data(), a.size());
        EXPECT_EQ(SpeakerUtilities::cosineDistance(a, squares, b), SpeakerUtilities::cosineDistance(a, b));
    }
    testing::LogCapture logs;
    // 4.0 is the true sum of squares of four ones. The length mismatch and the zero second vector
    // must still be detected when the first sum is supplied by the caller.
    EXPECT_EQ(
        SpeakerUtilities::cosineDistance(std::vector<float>(4, 1.0f), 4.0f, std::vector<float>(3, 1.0f)),
        inf);
    EXPECT_EQ(
        SpeakerUtilities::cosineDistance(std::vector<float>(4, 1.0f), 4.0f, std::vector<float>(4, 0.0f)),
        inf);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"ERROR SpeakerUtilities: Invalid embeddings: a.count=4, b.count=3",
                                        "WARN SpeakerUtilities: Zero magnitude embedding detected"}));
}

TEST(SpeakerUtilitiesTest, UnitLengthShortcutAppliesWithinAThousandthOfOne) {
    // a has squared length s and points at 53.13 degrees from b; the shortcut takes the dot product
    // (sqrt(s) x 0.6) as the cosine, the full formula 0.6.
    const std::vector<float> b = {1, 0};
    // At 1.0005 the shortcut yields about 1 - 0.60015 = 0.39985, at 1.002 the full formula yields
    // 0.4. The gap of about 0.00015 is far above the tolerance of 2e-6, so the assertion can tell
    // which route was taken.
    for (const float s : {1.0005f, 1.002f, 0.9995f, 0.998f}) {
        SCOPED_TRACE(s);
        const float scale = std::sqrt(s);
        const std::vector<float> a = {0.6f * scale, 0.8f * scale};
        const float squares = a[0] * a[0] + a[1] * a[1];
        const bool shortcut = std::fabs(squares - 1.0f) < 0.001f;
        // Confirms that rounding in the scaled vector has not moved its sum of squares across the
        // 0.001 limit; otherwise the expected value would belong to the wrong route.
        ASSERT_EQ(shortcut, s == 1.0005f || s == 0.9995f);
        const float expected = shortcut ? 1.0f - a[0] : 0.4f;
        EXPECT_NEAR(SpeakerUtilities::cosineDistance(a, b), expected, 2e-6f);
    }
}

TEST(SpeakerUtilitiesTest, EmbeddingQualityChecksInOrder) {
    std::vector<float> withInf(8, 0.5f);
    withInf[2] = inf;
    std::vector<float> withNan(8, 0.5f);
    withNan[2] = std::nanf("");
    struct Case {
        const char* name;
        std::vector<float> embedding;
        float minMagnitude;
        bool valid;
        std::vector<std::string> lines;
    };
    // The rows show that magnitude is tested before finiteness. An infinite value gives an
    // infinite magnitude, passes the first test and is caught by the second. A NaN magnitude is
    // not above the minimum, so it is logged as low magnitude. The minimum itself is refused:
    // 3-4-0 has length 5, which passes against 4.9 and fails against 5.0.
    const Case cases[] = {
        {"empty", {}, 0.1f, false, {"ERROR SpeakerUtilities: Empty embedding"}},
        {"at the minimum",
         {0.1f, 0, 0},
         0.1f,
         false,
         {"WARN SpeakerUtilities: Low magnitude embedding: 0.1"}},
        {"zeros",
         std::vector<float>(4, 0.0f),
         0.1f,
         false,
         {"WARN SpeakerUtilities: Low magnitude embedding: 0.0"}},
        {"3-4-0", {3, 4, 0}, 4.9f, true, {}},
        {"3-4-0 against 5", {3, 4, 0}, 5.0f, false, {"WARN SpeakerUtilities: Low magnitude embedding: 5.0"}},
        {"infinity", withInf, 0.1f, false, {"ERROR SpeakerUtilities: Embedding contains NaN or Inf"}},
        {"NaN", withNan, 0.1f, false, {"WARN SpeakerUtilities: Low magnitude embedding: nan"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        EXPECT_EQ(SpeakerUtilities::validateEmbedding(c.embedding, c.minMagnitude), c.valid);
        EXPECT_EQ(logs.lines(), c.lines);
    }
}

TEST(SpeakerUtilitiesTest, AssignmentDecisionsOfTheMacPreset) {
    const auto config = SpeakerUtilities::AssignmentConfig::macOS();
    struct Case {
        float distance, duration;
        bool assign, update;
        const char* reason;
    };
    // The first row joins with 0.5 s although a segment normally needs 1.0 s, so a very close
    // match is accepted before duration is looked at; its update still needs 4.0 s. A distance of
    // exactly 0.65 is refused, while exactly 0.45 still updates, and durations of exactly 1.0 s
    // and 4.0 s are enough. Rows 0.46 at 10 s and 0.3 at 3.9 s join without updating, one for
    // distance and one for duration.
    const Case cases[] = {
        {0.1f, 0.5f, true, false, "Very high confidence match"},
        {0.1f, 4.0f, true, true, "Very high confidence match"},
        {0.5f, 0.5f, false, false, "Duration too short"},
        {0.65f, 10.0f, false, false, "Distance too far"},
        {0.45f, 4.0f, true, true, "Sufficient confidence and duration"},
        {0.46f, 10.0f, true, false, "Sufficient confidence and duration"},
        {0.3f, 3.9f, true, false, "Sufficient confidence and duration"},
        {0.3f, 1.0f, true, false, "Sufficient confidence and duration"},
        {2.0f, 100.0f, false, false, "Distance too far"},
        {inf, 100.0f, false, false, "Distance too far"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.distance) + " at " + std::to_string(c.duration));
        const auto decision = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, config);
        EXPECT_EQ(decision.shouldAssign, c.assign);
        EXPECT_EQ(decision.shouldUpdate, c.update);
        EXPECT_EQ(decision.reason, c.reason);
        // Confidence is not clamped: a distance of 2 gives -1, and an infinite distance gives
        // minus infinity.
        EXPECT_EQ(decision.confidence, 1.0f - c.distance);
    }
    // A distance of 0.6 lies between the two presets' limits of 0.55 and 0.65, and 2.0 s is long
    // enough, so the refusal can come only from the tighter limit.
    EXPECT_EQ(
        SpeakerUtilities::shouldAssignSpeaker(0.6f, 2.0f, SpeakerUtilities::AssignmentConfig::iOS()).reason,
        "Distance too far");
    EXPECT_EQ(SpeakerUtilities::AssignmentConfig::current(), config);
}

TEST(SpeakerUtilitiesTest, ClosestSpeakerTakesTheFirstAtTheSmallestDistance) {
    testing::LogCapture logs;
    // Against the first axis, "far" is at distance 1, and "near" and "near too" tie at about
    // 0.293. The tie goes to the earlier entry, so candidate order matters. "short" has two values
    // instead of four, compares as infinite and must be passed over without ending the search.
    const std::vector<Speaker> candidates = {
        Speaker(std::string("far"), std::nullopt, unit(4, 1)),
        Speaker(std::string("near"), std::nullopt, std::vector<float>{1, 1, 0, 0}),
        Speaker(std::string("near too"), std::nullopt, std::vector<float>{1, 0, 1, 0}),
        Speaker(std::string("short"), std::nullopt, std::vector<float>{1, 0}),
    };
    const auto closest = SpeakerUtilities::findClosestSpeaker(unit(4, 0), candidates);
    ASSERT_TRUE(closest.speaker);
    EXPECT_EQ(closest.speaker->id, "near");
    EXPECT_NEAR(closest.distance, 1.0f - 1.0f / std::sqrt(2.0f), 1e-6f);

    const auto none = SpeakerUtilities::findClosestSpeaker(unit(4, 0), {});
    EXPECT_FALSE(none.speaker);
    EXPECT_EQ(none.distance, inf);
    // A three-value embedding matches the length of no candidate, so every distance is infinite
    // and the result is the same as for an empty list.
    const auto mismatched = SpeakerUtilities::findClosestSpeaker(unit(3, 0), candidates);
    EXPECT_FALSE(mismatched.speaker);
    EXPECT_EQ(mismatched.distance, inf);
}

TEST(SpeakerUtilitiesTest, CreationChecksDurationThenQuality) {
    const auto config = SpeakerUtilities::AssignmentConfig::macOS();
    {
        testing::LogCapture logs;
        const auto result =
            SpeakerUtilities::validateSpeakerCreation("7", std::nullopt, 3.9f, unit(8, 0), config, at(1));
        ASSERT_TRUE(std::holds_alternative<SpeakerUtilities::SpeakerCreationFailure>(result));
        EXPECT_EQ(std::get<SpeakerUtilities::SpeakerCreationFailure>(result).reason,
                  "Duration 3.9 < minimum 4.0");
        EXPECT_FALSE(SpeakerUtilities::createSpeaker("7", std::nullopt, 3.9f, unit(8, 0), config, at(1)));
        // Two calls failed but one line was logged: validateSpeakerCreation returns the duration
        // failure silently, and createSpeaker is the one that reports it.
        EXPECT_EQ(logs.lines(),
                  std::vector<std::string>{
                      "ERROR SpeakerUtilities: Failed to create speaker: Duration 3.9 < minimum 4.0"});
    }
    {
        testing::LogCapture logs;
        // A duration of exactly 4.0 passes the minimum, so the zero embedding is what fails. The
        // quality check logs its own warning first, then createSpeaker logs the failure.
        EXPECT_FALSE(
            SpeakerUtilities::createSpeaker("7", std::nullopt, 4.0f, std::vector<float>(8, 0.0f), config));
        EXPECT_EQ(logs.lines(),
                  (std::vector<std::string>{
                      "WARN SpeakerUtilities: Low magnitude embedding: 0.0",
                      "ERROR SpeakerUtilities: Failed to create speaker: Invalid embedding: failed "
                      "quality checks"}));
    }
    const auto result = SpeakerUtilities::validateSpeakerCreation("7", std::nullopt, 4.0f,
                                                                  std::vector<float>{0, 3, 4}, config, at(9));
    ASSERT_TRUE(std::holds_alternative<SpeakerUtilities::SpeakerCreationParams>(result));
    const auto& params = std::get<SpeakerUtilities::SpeakerCreationParams>(result);
    EXPECT_EQ(params.name, "Speaker 7");
    // The stored embedding is brought to unit length: {0, 3, 4} has length 5 and becomes {0, 0.6,
    // 0.8}.
    EXPECT_EQ(params.embedding, (std::vector<float>{0, 0.6f, 0.8f}));
    EXPECT_EQ(params.createdAt, at(9));
    EXPECT_EQ(params.updatedAt, at(9));

    const auto speaker = SpeakerUtilities::createSpeaker("8", std::string("Bo"), 5.0f,
                                                         std::vector<float>{0, 3, 4}, config, at(11));
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->id, "8");
    EXPECT_EQ(speaker->name, "Bo");
    EXPECT_EQ(speaker->duration, 5.0f);
    ASSERT_EQ(speaker->currentEmbedding.size(), 3u);
    // The tolerance of 1e-7 leaves room for about one rounding step in the finished speaker,
    // whereas the validated parameters above are compared exactly.
    EXPECT_NEAR(speaker->currentEmbedding[1], 0.6f, 1e-7f);
    EXPECT_NEAR(speaker->currentEmbedding[2], 0.8f, 1e-7f);
    EXPECT_EQ(speaker->createdAt, at(11));
    EXPECT_EQ(speaker->updatedAt, at(11));
    // A new speaker starts with an update count of 1 yet holds no raw embedding; the creating
    // embedding is kept only as the current one.
    EXPECT_EQ(speaker->updateCount, 1);
    EXPECT_TRUE(speaker->rawEmbeddings.empty());
    EXPECT_FALSE(speaker->isPermanent);
}

TEST(SpeakerUtilitiesTest, ExponentialUpdateAndAverage) {
    // Both inputs are scaled to unit length before blending, giving (0.75, 0.25) and, after
    // normalising, about (0.949, 0.316). Blending the raw values would give (1.5, 1.25) and a
    // different direction.
    const auto blended =
        SpeakerUtilities::updateEmbedding(std::vector<float>{2, 0}, std::vector<float>{0, 5}, 0.75f);
    ASSERT_TRUE(blended);
    const float n = std::sqrt(0.75f * 0.75f + 0.25f * 0.25f);
    EXPECT_NEAR((*blended)[0], 0.75f / n, 1e-6f);
    EXPECT_NEAR((*blended)[1], 0.25f / n, 1e-6f);

    // The refused pairs are two empty vectors, two unequal lengths, and a new embedding whose
    // magnitude of 0.05 is under the default minimum of 0.1.
    for (const auto& [current, next] : std::vector<std::pair<std::vector<float>, std::vector<float>>>{
             {{}, {}}, {{1, 0}, {0, 1, 0}}, {{1, 0}, {0.05f, 0}}}) {
        testing::LogCapture logs;
        EXPECT_FALSE(SpeakerUtilities::updateEmbedding(current, next, 0.9f));
        // Looks at the last line only, because the quality check may log a more specific line
        // before it.
        EXPECT_EQ(logs.lines().back(), "ERROR SpeakerUtilities: Invalid embeddings for update");
    }
    // The current embedding itself is not quality-tested.
    EXPECT_TRUE(SpeakerUtilities::updateEmbedding(std::vector<float>{0, 0}, std::vector<float>{0, 1}, 0.9f));

    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}));
    // The first embedding sets the length to match, so an empty first entry refuses the whole
    // average even though a usable one follows.
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1, 0}}));
    // The two-value entry is skipped and does not count towards the mean. The other two become
    // unit vectors along the first two axes, so the result is 1 / sqrt(2) in both places.
    const auto mean = SpeakerUtilities::averageEmbeddings({{2, 0, 0}, {5, 5}, {0, 2, 0}});
    ASSERT_TRUE(mean);
    EXPECT_NEAR((*mean)[0], 1 / std::sqrt(2.0f), 1e-6f);
    EXPECT_NEAR((*mean)[1], 1 / std::sqrt(2.0f), 1e-6f);
    EXPECT_EQ((*mean)[2], 0.0f);
}

TEST(SpeakerUtilitiesTest, RawListsAtCapacity) {
    struct Case {
        int size;
        std::ptrdiff_t capacity;
        std::size_t resultSize;
        bool shouldRecalculate;
        const char* firstKept;
    };
    // A list at or over capacity loses exactly one entry from the front before the new one is
    // appended: 50 stays 50, but 60 stays 60 and is not cut down to the limit. An empty list at
    // capacity 0 has nothing to drop and still grows to 1, and a negative capacity counts as full.
    // Recalculation is requested once the result holds more than two entries.
    const Case cases[] = {
        {0, 50, 1, false, "new"}, {1, 50, 2, false, "r0"},  {2, 50, 3, true, "r0"},
        {50, 50, 50, true, "r1"}, {60, 50, 60, true, "r1"}, {49, 50, 50, true, "r0"},
        {0, 0, 1, false, "new"},  {3, 0, 3, true, "r1"},    {2, -1, 2, false, "r1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.capacity));
        const auto result = SpeakerUtilities::addRawEmbedding(
            history("r", c.size, 0, 1), "new", std::vector<float>(64, 2.0f), at(999), c.capacity);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->updated.size(), c.resultSize);
        EXPECT_EQ(result->shouldRecalculate, c.shouldRecalculate);
        EXPECT_EQ(result->updated.front().segmentId, c.firstKept);
        EXPECT_EQ(result->updated.back().segmentId, "new");
        EXPECT_EQ(result->updated.back().timestamp, at(999));
        // Sixty-four values of 2 have length sqrt(256) = 16, so each becomes 2 / 16 = 0.125.
        EXPECT_NEAR(result->updated.back().embedding[0], 0.125f, 1e-7f);  // unit length
    }
    testing::LogCapture logs;
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding(history("r", 3, 0, 1), segmentId,
                                                   std::vector<float>(64, 0.0f), at(1), 50));
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "WARN SpeakerUtilities: Low magnitude embedding: 0.0",
                  std::string("WARN SpeakerUtilities: Invalid embedding for segment ") + segmentId}));
}

TEST(SpeakerUtilitiesTest, RemovingFromRawLists) {
    auto only = SpeakerUtilities::removeRawEmbedding(history("r", 1, 0, 1), "r0");
    EXPECT_TRUE(only.updated.empty());
    ASSERT_TRUE(only.removed);
    EXPECT_EQ(only.removed->segmentId, "r0");
    // With the last entry gone there is nothing left to recompute a main embedding from, so no
    // recalculation is requested.
    EXPECT_FALSE(only.shouldRecalculate);

    auto absent = SpeakerUtilities::removeRawEmbedding(history("r", 3, 0, 1), "zz");
    EXPECT_EQ(absent.updated.size(), 3u);
    EXPECT_FALSE(absent.removed);
    EXPECT_FALSE(absent.shouldRecalculate);

    auto list = history("r", 3, 0, 1);
    // Adds a second entry with the id "r1". Removal takes one entry per call, so this later one
    // survives and the list becomes r0, r2, r1.
    list.push_back(RawEmbedding("r1", unit(64, 9), at(50)));
    auto middle = SpeakerUtilities::removeRawEmbedding(list, "r1");
    ASSERT_EQ(middle.updated.size(), 3u);
    EXPECT_EQ(middle.removed->timestamp, at(1));  // the first entry of that segment
    EXPECT_EQ(middle.updated[1].segmentId, "r2");
    EXPECT_TRUE(middle.shouldRecalculate);
}

TEST(SpeakerUtilitiesTest, SegmentUpdate) {
    const auto base = history("r", 2, 0, 1);
    // The two refusals are separate: 0.99 s is below the 1.0 s minimum with a good embedding, then
    // 2.0 s is long enough but the embedding is all zeros.
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(unit(64, 0), base, 10.0f, 0.99f, unit(64, 5),
                                                            segmentId, 0.9f, 1.0f));
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(
        unit(64, 0), base, 10.0f, 2.0f, std::vector<float>(64, 0.0f), segmentId, 0.9f, 1.0f));

    const auto result = SpeakerUtilities::updateSpeakerWithSegment(
        unit(64, 0), base, 10.0f, 1.0f, std::vector<float>(64, 3.0f), segmentId, 0.5f, 1.0f, at(77));
    ASSERT_TRUE(result);
    // A segment of exactly the minimum duration is accepted, and its full length is added: 10 + 1
    // = 11.
    EXPECT_EQ(result->updatedDuration, 11.0f);
    ASSERT_EQ(result->updatedRawEmbeddings.size(), 3u);
    EXPECT_EQ(result->updatedRawEmbeddings.back().segmentId, segmentId);
    EXPECT_EQ(result->updatedRawEmbeddings.back().timestamp, at(77));
    EXPECT_TRUE(result->shouldRecalculate);
    ASSERT_TRUE(result->updatedMainEmbedding);
    // 0.5 x e0 + 0.5 x (1/8, ..., 1/8), normalised.
    const float first = 0.5f + 0.0625f, rest = 0.0625f;
    // With first = 0.5625 and rest = 0.0625 the length is sqrt(0.5625) = 0.75, so the expected
    // values are 0.75 and about 0.083.
    const float n = std::sqrt(first * first + 63 * rest * rest);
    EXPECT_NEAR((*result->updatedMainEmbedding)[0], first / n, 1e-6f);
    EXPECT_NEAR((*result->updatedMainEmbedding)[1], rest / n, 1e-6f);

    // A main embedding of another length refuses only the blend.
    const auto unblended = SpeakerUtilities::updateSpeakerWithSegment(unit(8, 0), base, 0, 1.0f, unit(64, 3),
                                                                      segmentId, 0.5f, 1.0f);
    // The update as a whole succeeds and the segment is still recorded as the third raw entry, so
    // callers must test the main embedding separately before using it.
    ASSERT_TRUE(unblended);
    EXPECT_FALSE(unblended->updatedMainEmbedding);
    EXPECT_EQ(unblended->updatedRawEmbeddings.size(), 3u);
}

TEST(SpeakerUtilitiesTest, MergingHistories) {
    const auto merged =
        SpeakerUtilities::mergeSpeakers(history("a", 30, 0, 2), 1.5f, history("b", 30, 1, 2), 2.0f, 50);
    // The histories interleave at seconds 0, 2, ..., 58 and 1, 3, ..., 59. The 60 entries exceed
    // the capacity of 50, so they are ordered newest first and the ten oldest are dropped, leaving
    // seconds 59 down to 10.
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    for (std::size_t i = 1; i < merged.mergedRaw.size(); ++i)
        EXPECT_GT(merged.mergedRaw[i - 1].timestamp, merged.mergedRaw[i].timestamp);
    EXPECT_EQ(merged.mergedRaw.front().timestamp, at(59));
    EXPECT_EQ(merged.mergedRaw.back().timestamp, at(10));
    EXPECT_EQ(merged.mergedDuration, 3.5f);
    ASSERT_TRUE(merged.newMainEmbedding);
    EXPECT_EQ(merged.newMainEmbedding->size(), 64u);

    const auto within =
        SpeakerUtilities::mergeSpeakers(history("a", 10, 100, 0), 1, history("b", 10, 0, 1), 1, 50);
    ASSERT_EQ(within.mergedRaw.size(), 20u);
    EXPECT_EQ(within.mergedRaw[0].segmentId, "a0");
    // The second history runs from b0 at second 0 to b9 at second 9, so newest-first order would
    // put b9 here. Finding b0 shows that lists which fit within the capacity are simply joined,
    // without sorting.
    EXPECT_EQ(within.mergedRaw[10].segmentId, "b0");

    // Equal timestamps keep the first speaker's entries ahead when cut.
    const auto ties = SpeakerUtilities::mergeSpeakers(history("a", 3, 5, 0), 0, history("b", 3, 5, 0), 0, 4);
    ASSERT_EQ(ties.mergedRaw.size(), 4u);
    EXPECT_EQ(ties.mergedRaw[2].segmentId, "a2");
    EXPECT_EQ(ties.mergedRaw[3].segmentId, "b0");

    // With no raw embeddings there is nothing to average, so the main embedding is absent, and a
    // capacity of 0 is accepted.
    const auto empty = SpeakerUtilities::mergeSpeakers({}, 1, {}, 2, 0);
    EXPECT_TRUE(empty.mergedRaw.empty());
    EXPECT_FALSE(empty.newMainEmbedding);
}

}  // namespace
}  // namespace aurelon
