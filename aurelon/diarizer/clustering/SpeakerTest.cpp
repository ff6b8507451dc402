#include "aurelon/diarizer/clustering/Speaker.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/CompilerWarnings.h"

namespace aurelon {
namespace {

using Date = Speaker::Date;
using std::chrono::seconds;

const Date epoch2001 = Date(seconds(978'307'200));

Date at(int secondsSince2001) {
    return epoch2001 + seconds(secondsSince2001);
}

// A unit vector in dimension `size` pointing along axis `axis`, optionally tilted toward axis + 1.
std::vector<float> axisVector(std::size_t size, std::size_t axis, float tilt = 0.0f) {
    std::vector<float> v(size, 0.0f);
    v[axis % size] = 1.0f;
    v[(axis + 1) % size] = tilt;
    return v;
}

float norm(const std::vector<float>& v) {
    double sum = 0;
    for (const float x : v) sum += double(x) * x;
    return static_cast<float>(std::sqrt(sum));
}

std::vector<float> normalized(std::vector<float> v) {
    const double n = norm(v);
    for (float& x : v) x = static_cast<float>(x / n);
    return v;
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected,
                float tolerance = 1e-6f) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

Speaker makeSpeaker(std::size_t size = 8) {
    return Speaker(std::string("1"), std::string("Speaker 1"), axisVector(size, 0), 2.0f, at(10), at(20));
}

TEST(SpeakerTest, ConstructionNormalisesAndFillsDefaults) {
    const Speaker speaker(std::nullopt, std::nullopt, std::vector<float>{3, 4});
    EXPECT_EQ(speaker.id.size(), 36u);
    EXPECT_EQ(speaker.id[8], '-');
    EXPECT_EQ(speaker.name, speaker.id);
    EXPECT_EQ(speaker.currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(speaker.duration, 0.0f);
    EXPECT_EQ(speaker.updateCount, 1);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_FALSE(speaker.isPermanent);
    EXPECT_EQ(speaker.createdAt, speaker.updatedAt);

    const Speaker given(std::string("7"), std::nullopt, std::vector<float>{0, 0}, 1.5f, at(5), std::nullopt,
                        true);
    EXPECT_EQ(given.name, "7");
    EXPECT_EQ(given.currentEmbedding, (std::vector<float>{0, 0}));  // a zero vector stays zero
    EXPECT_EQ(given.createdAt, at(5));
    EXPECT_GT(given.updatedAt, at(5));
    EXPECT_TRUE(given.isPermanent);
}

TEST(SpeakerTest, EnergyGateRefusalsLeaveNoTrace) {
    std::vector<float> infinite = axisVector(8, 2);
    infinite[5] = std::numeric_limits<float>::infinity();
    std::vector<float> withNan = axisVector(8, 2);
    withNan[1] = std::nanf("");
    const std::vector<float> refused[] = {
        std::vector<float>(8, 0.0f),
        std::vector<float>(8, 0.035f),  // sum of squares 0.0098
        {0.0999f},                      // sum of squares just under 0.01
        infinite,                       // would normalise to NaNs
        withNan,
    };
    for (const auto& embedding : refused) {
        SCOPED_TRACE(std::to_string(embedding.size()) + " values from " + std::to_string(embedding[0]));
        Speaker speaker = makeSpeaker();
        speaker.updateMainEmbedding(3.0f, embedding, "SEG", 0.9f, at(100));
        speaker.addRawEmbedding(RawEmbedding::stored("SEG", embedding, at(100)), at(100));
        EXPECT_EQ(speaker.currentEmbedding, axisVector(8, 0));
        EXPECT_EQ(speaker.duration, 2.0f);
        EXPECT_EQ(speaker.updatedAt, at(20));
        EXPECT_EQ(speaker.updateCount, 1);
        EXPECT_TRUE(speaker.rawEmbeddings.empty());
    }
    // Just above the gate is accepted.
    Speaker speaker = makeSpeaker();
    speaker.updateMainEmbedding(3.0f, std::vector<float>(8, 0.036f), "SEG", 0.9f, at(100));
    EXPECT_EQ(speaker.updateCount, 2);
}

TEST(SpeakerTest, UpdateBlendsTheRebuiltMeanWithTheNewEmbedding) {
    Speaker speaker = makeSpeaker(4);
    speaker.updateMainEmbedding(1.5f, std::vector<float>{0, 2, 0, 0}, "A", 0.9f, at(100));
    // The history holds only the new unit vector, so the mean is that vector, and so is the blend.
    ASSERT_EQ(speaker.rawEmbeddings.size(), 1u);
    EXPECT_EQ(speaker.rawEmbeddings[0].embedding, (std::vector<float>{0, 1, 0, 0}));
    EXPECT_EQ(speaker.rawEmbeddings[0].segmentId, "A");
    EXPECT_EQ(speaker.rawEmbeddings[0].timestamp, at(100));
    expectNear(speaker.currentEmbedding, {0, 1, 0, 0});
    EXPECT_EQ(speaker.duration, 3.5f);
    EXPECT_EQ(speaker.updatedAt, at(100));
    EXPECT_EQ(speaker.updateCount, 2);

    speaker.updateMainEmbedding(1.0f, std::vector<float>{0, 0, 3, 0}, "B", 0.9f, at(200));
    // mean of e1 and e2 is (0, 1, 1, 0) / sqrt 2; blend 0.9 x that + 0.1 x e2, normalised.
    const float h = 1.0f / std::sqrt(2.0f);
    expectNear(speaker.currentEmbedding, normalized({0, 0.9f * h, 0.9f * h + 0.1f, 0}));
    EXPECT_NEAR(norm(speaker.currentEmbedding), 1.0f, 1e-6f);

    // alpha 1 keeps exactly the rebuilt mean.
    speaker.updateMainEmbedding(1.0f, std::vector<float>{0, 0, 0, 5}, "C", 1.0f, at(300));
    expectNear(speaker.currentEmbedding, normalized({0, 1, 1, 1}));
    EXPECT_EQ(speaker.updateCount, 4);
}

TEST(SpeakerTest, HistoryKeepsTheFiftyNewestAndAveragesTheFirstEntrysLength) {
    Speaker speaker = makeSpeaker(64);
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    for (int i = 0; i < 51; ++i)
        speaker.updateMainEmbedding(0.1f, axisVector(64, static_cast<std::size_t>(i)),
                                    "S" + std::to_string(i), 0.9f, at(i));
    VOXTIL_GCC12_WARNINGS_END
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, "S1");
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId, "S50");
    EXPECT_EQ(speaker.updateCount, 52);

    // A history mixing lengths: only entries as long as the first count toward the mean.
    Speaker mixed = makeSpeaker(4);
    mixed.rawEmbeddings = {RawEmbedding("a", std::vector<float>{1, 0, 0, 0}, at(1)),
                           RawEmbedding("b", std::vector<float>{0, 1, 0}, at(2)),
                           RawEmbedding("c", std::vector<float>{0, 0, 1, 0}, at(3))};
    mixed.recalculateMainEmbedding(at(50));
    expectNear(mixed.currentEmbedding, normalized({1, 0, 1, 0}));
    EXPECT_EQ(mixed.updatedAt, at(50));

    // An update of another length than the main embedding: added and averaged, not blended.
    Speaker other = makeSpeaker(4);
    other.updateMainEmbedding(2.0f, std::vector<float>{0, 4, 0}, "x", 0.5f, at(60));
    EXPECT_EQ(other.rawEmbeddings.size(), 1u);
    expectNear(other.currentEmbedding, {0, 1, 0});
    EXPECT_EQ(other.duration, 4.0f);
    EXPECT_EQ(other.updatedAt, at(60));
    EXPECT_EQ(other.updateCount, 2);

    // An empty first entry, or an empty history, leaves the main embedding.
    Speaker emptyFirst = makeSpeaker(4);
    emptyFirst.rawEmbeddings = {RawEmbedding::stored("e", {}, at(1)),
                                RawEmbedding("f", std::vector<float>{0, 1, 0, 0}, at(2))};
    emptyFirst.recalculateMainEmbedding(at(70));
    EXPECT_EQ(emptyFirst.currentEmbedding, axisVector(4, 0));
    EXPECT_EQ(emptyFirst.updatedAt, at(20));
}

TEST(SpeakerTest, AHistoryLongerThanFiftyIsKeptAtItsLength) {
    Speaker speaker = makeSpeaker(64);
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    for (int i = 0; i < 60; ++i)
        speaker.rawEmbeddings.push_back(RawEmbedding("R" + std::to_string(i), axisVector(64, i), at(i)));
    VOXTIL_GCC12_WARNINGS_END
    speaker.updateMainEmbedding(1.0f, axisVector(64, 5), "NEW", 0.9f, at(100));
    ASSERT_EQ(speaker.rawEmbeddings.size(), 60u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, "R1");
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId, "NEW");
}

std::vector<RawEmbedding> history(const std::string& prefix, int count, int firstSecond, int stepSeconds) {
    std::vector<RawEmbedding> list;
    for (int i = 0; i < count; ++i)
        list.emplace_back(prefix + std::to_string(i), axisVector(8, static_cast<std::size_t>(i)),
                          at(firstSecond + i * stepSeconds));
    return list;
}

TEST(SpeakerTest, MergeKeepsTheFiftyNewestNewestFirst) {
    Speaker a = makeSpeaker();
    a.rawEmbeddings = history("a", 30, 0, 2);  // even seconds 0..58
    a.updateCount = 30;
    a.isPermanent = true;
    Speaker b(std::string("2"), std::string("Bee"), axisVector(8, 3), 5.0f, at(0), at(0));
    b.rawEmbeddings = history("b", 30, 1, 2);  // odd seconds 1..59
    b.updateCount = 12;
    a.mergeWith(b, std::nullopt, at(500));

    ASSERT_EQ(a.rawEmbeddings.size(), 50u);
    for (std::size_t i = 1; i < a.rawEmbeddings.size(); ++i)
        EXPECT_GT(a.rawEmbeddings[i - 1].timestamp, a.rawEmbeddings[i].timestamp);
    EXPECT_EQ(a.rawEmbeddings.front().segmentId, "b29");  // second 59
    EXPECT_EQ(a.rawEmbeddings.back().timestamp, at(10));  // 0..9 dropped
    EXPECT_EQ(a.id, "1");
    EXPECT_EQ(a.name, "Speaker 1");
    EXPECT_EQ(a.createdAt, at(10));
    EXPECT_TRUE(a.isPermanent);
    EXPECT_EQ(a.duration, 7.0f);
    EXPECT_EQ(a.updateCount, 42);
    EXPECT_EQ(a.updatedAt, at(500));
    EXPECT_NEAR(norm(a.currentEmbedding), 1.0f, 1e-6f);

    // Within capacity the combined order stays; equal timestamps keep it too.
    Speaker c = makeSpeaker();
    c.rawEmbeddings = history("c", 20, 100, 0);
    Speaker d = makeSpeaker();
    d.rawEmbeddings = history("d", 20, 0, 1);
    c.mergeWith(d, std::string("Renamed"), at(600));
    ASSERT_EQ(c.rawEmbeddings.size(), 40u);
    EXPECT_EQ(c.rawEmbeddings[0].segmentId, "c0");
    EXPECT_EQ(c.rawEmbeddings[19].segmentId, "c19");
    EXPECT_EQ(c.rawEmbeddings[20].segmentId, "d0");
    EXPECT_EQ(c.name, "Renamed");
}

TEST(SpeakerTest, RemovingRawEmbeddings) {
    Speaker speaker = makeSpeaker(4);
    speaker.rawEmbeddings = {RawEmbedding("a", std::vector<float>{1, 0, 0, 0}, at(1)),
                             RawEmbedding("b", std::vector<float>{0, 1, 0, 0}, at(2)),
                             RawEmbedding("a", std::vector<float>{0, 0, 1, 0}, at(3))};
    EXPECT_FALSE(speaker.removeRawEmbedding("zzz", at(40)));
    EXPECT_EQ(speaker.updatedAt, at(20));

    const auto removed = speaker.removeRawEmbedding("a", at(41));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->timestamp, at(1));  // the first entry of that segment
    ASSERT_EQ(speaker.rawEmbeddings.size(), 2u);
    expectNear(speaker.currentEmbedding, normalized({0, 1, 1, 0}));

    Speaker single = makeSpeaker(4);
    single.rawEmbeddings = {RawEmbedding("only", std::vector<float>{0, 0, 0, 1}, at(1))};
    ASSERT_TRUE(single.removeRawEmbedding("only", at(42)));
    EXPECT_TRUE(single.rawEmbeddings.empty());
    EXPECT_EQ(single.currentEmbedding, axisVector(4, 0));
}

TEST(SpeakerTest, EqualityAndHashingUseTheIdAlone) {
    const Speaker a(std::string("5"), std::string("A"), axisVector(4, 0));
    const Speaker b(std::string("5"), std::string("B"), axisVector(4, 2), 9.0f);
    const Speaker c(std::string("6"), std::string("A"), axisVector(4, 0));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
}

TEST(SendableSpeakerTest, NumericIdsReadAsIntegersAndOthersHashStably) {
    struct Case {
        std::string id;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"7", 7},
        {"+7", 7},
        {"-3", -3},
        {"007", 7},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        // 64-bit FNV-1a of the text with the sign bit cleared: fixed across runs and machines.
        {"speaker_a", 7251076977696478770},
        {"", 5472609002491880229},
        {"9223372036854775808", 8633111152023364658},
        {"+-3", 1330184872241356098},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Speaker speaker(c.id, std::string("n"), axisVector(4, 1), 2.5f, at(1), at(2));
        const SendableSpeaker sendable = speaker.toSendable();
        EXPECT_EQ(sendable.id, c.expected);
        EXPECT_EQ(sendable.name, "n");
        EXPECT_EQ(sendable.duration, 2.5f);
        EXPECT_EQ(sendable.mainEmbedding, axisVector(4, 1));
        EXPECT_EQ(sendable.createdAt, at(1));
        EXPECT_EQ(sendable.updatedAt, at(2));
    }
    // Other non-numeric forms never come out negative.
    for (const char* id : {" 7", "7 ", "1e3", "-", "+", "0x10", "--1", "\xff\xfe", "Speaker 2"}) {
        SCOPED_TRACE(id);
        EXPECT_GE(SendableSpeaker(Speaker(std::string(id), std::nullopt, axisVector(4, 0))).id, 0);
    }
}

TEST(SendableSpeakerTest, LabelAndEquality) {
    const SendableSpeaker unnamed(7, "", 0, {}, at(0), at(0));
    EXPECT_EQ(unnamed.label(), "Speaker #7");
    EXPECT_EQ(SendableSpeaker(-3, "", 0, {}, at(0), at(0)).label(), "Speaker #-3");
    EXPECT_EQ(SendableSpeaker(7, "Ana", 0, {}, at(0), at(0)).label(), "Ana");
    EXPECT_EQ(SendableSpeaker(7, "Ana", 1, {1}, at(0), at(0)),
              SendableSpeaker(7, "Ana", 2, {}, at(5), at(6)));
    EXPECT_NE(SendableSpeaker(7, "Ana", 1, {}, at(0), at(0)), SendableSpeaker(7, "Bo", 1, {}, at(0), at(0)));
    EXPECT_EQ(std::hash<SendableSpeaker>{}(SendableSpeaker(7, "Ana", 0, {}, at(0), at(0))),
              std::hash<SendableSpeaker>{}(SendableSpeaker(7, "Bo", 0, {}, at(0), at(0))));
}

}  // namespace
}  // namespace aurelon
