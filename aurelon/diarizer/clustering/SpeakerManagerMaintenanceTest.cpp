/*
 * Checks how the speaker database moves a segment between histories, lists its ids and sums up its
 * statistics, by the returned values, the log lines and the records left behind. The fixture gives
 * each test a hand-driven clock, a log capture and a database reading that clock. Tests fill the
 * database through upserts, which log lines of their own, so the log is cleared before the call
 * under test wherever its lines are compared. Record copies taken before a move are then held
 * against the records after it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/clustering/SpeakerManager.h"
#include "platform/dispatch/Clock.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using Lines = std::vector<std::string>;

// One coordinate is 1 and the others 0, so vectors for different k are orthogonal and compare
// unequal. The index is unchecked: k must stay below 256.
std::vector<float> axis(std::size_t k) {
    std::vector<float> v(SpeakerManager::embeddingSize, 0.0f);
    v[k] = 1.0f;
    return v;
}

const char* const segmentA = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

class SpeakerManagerMaintenanceTest : public ::testing::Test {
protected:
    // Declared before the database, which keeps a pointer to it: members are destroyed in reverse
    // order, so the clock outlives its user.
    platform::dispatch::ManualClock clock;
    testing::LogCapture logs;
    SpeakerManager database{0.84f, 0.56f, 1.0f, 2.0f, clock};

    // Stores a non-permanent speaker whose history entries are named after it, "1-0", "1-1" and so
    // on. Using an id again replaces the stored history instead of adding to it.
    void add(const std::string& id, std::int64_t updates, float duration, int raws) {
        std::vector<RawEmbedding> list;
        for (int i = 0; i < raws; ++i)
            list.emplace_back(id + "-" + std::to_string(i), axis(i % 256), clock.wallNow());
        database.upsertSpeaker(id, std::nullopt, axis(0), duration, list, updates, std::nullopt, std::nullopt,
                               false);
    }
    Lines taken() {
        Lines lines = logs.lines();
        logs.clear();
        return lines;
    }
};

TEST_F(SpeakerManagerMaintenanceTest, GlobalStatistics) {
    // An empty database returns early with zeros, which avoids dividing by a record count of zero
    // and writes no log line.
    EXPECT_EQ(database.getGlobalSpeakerStats(), SpeakerManager::GlobalStats{});
    EXPECT_TRUE(taken().empty());

    add("1", 20, 12.34f, 3);
    add("2", 5, 3.0f, 0);
    logs.clear();
    const auto stats = database.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_EQ(stats.totalDuration, 12.34f + 3.0f);
    EXPECT_NEAR(stats.totalDuration, 15.34f, 1e-6f);
    EXPECT_EQ(stats.averageConfidence, 1.0f);  // 1.25 capped
    EXPECT_EQ(stats.speakersWithHistory, 1);
    // The log shows the ratio before the cap: 25 updates over 2 speakers is 12.5, divided by ten
    // is 1.25, while the returned confidence stops at 1.
    EXPECT_EQ(taken(),
              Lines{"INFO SpeakerManager: Global stats - Speakers: 2, Duration: 15.3s, Avg confidence: "
                    "1.25, With history: 1"});

    SpeakerManager ten(0.84f, 0.56f, 1.0f, 2.0f, clock);
    for (int i = 0; i < 10; ++i)
        ten.upsertSpeaker(std::to_string(i), std::nullopt, axis(i), 0.25f, {}, 2, std::nullopt, std::nullopt,
                          false);
    logs.clear();
    const auto tenStats = ten.getGlobalSpeakerStats();
    // Ten speakers with 2 updates each average 2, and 2 / 10 = 0.2, below the cap, so the logged
    // and returned figures agree.
    EXPECT_FLOAT_EQ(tenStats.averageConfidence, 0.2f);
    EXPECT_EQ(tenStats.speakersWithHistory, 0);
    EXPECT_EQ(taken(),
              Lines{"INFO SpeakerManager: Global stats - Speakers: 10, Duration: 2.5s, Avg confidence: "
                    "0.20, With history: 0"});
}

TEST_F(SpeakerManagerMaintenanceTest, ReassigningASegment) {
    add("1", 4, 2.0f, 3);
    add("2", 1, 1.0f, 50);
    // Replaces the history of speaker 1 so that the segment to move sits between two others;
    // taking it out must close the gap and keep their order.
    database.upsertSpeaker(
        "1", std::nullopt, axis(0), 2.0f,
        {RawEmbedding("1-0", axis(1), clock.wallNow()), RawEmbedding(segmentA, axis(2), clock.wallNow()),
         RawEmbedding("1-2", axis(3), clock.wallNow())},
        4, std::nullopt, std::nullopt, false);
    const auto before1 = *database.getSpeaker("1");
    const auto before2 = *database.getSpeaker("2");
    logs.clear();

    EXPECT_FALSE(database.reassignSegment(segmentA, "1", "9"));
    EXPECT_FALSE(database.reassignSegment(segmentA, "9", "1"));
    EXPECT_FALSE(database.reassignSegment("FFFFFFFF-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "1", "2"));
    // The segment is looked up before the ids are compared, so success here also means that
    // speaker 1 really holds it.
    EXPECT_TRUE(database.reassignSegment(segmentA, "1", "1"));  // already there: nothing moves
    EXPECT_EQ(
        taken(),
        (Lines{"WARN SpeakerManager: One or both speakers not found: from=1, to=9",
               "WARN SpeakerManager: One or both speakers not found: from=9, to=1",
               "WARN SpeakerManager: Segment FFFFFFFF-4E5F-4A6B-8C7D-9E0F1A2B3C4D not found in speaker 1"}));
    EXPECT_EQ(database.getSpeaker("1")->rawEmbeddings.size(), 3u);
    EXPECT_EQ(database.getSpeaker("2")->rawEmbeddings.size(), 50u);

    // Time moves on so that a stray refresh of updatedAt would show up in the comparison below.
    clock.advance(std::chrono::seconds(30));
    EXPECT_TRUE(database.reassignSegment(segmentA, "1", "2"));
    EXPECT_EQ(taken(),
              Lines{std::string("INFO SpeakerManager: Reassigned segment ") + segmentA + " from 1 to 2"});
    const auto after1 = *database.getSpeaker("1");
    const auto after2 = *database.getSpeaker("2");
    ASSERT_EQ(after1.rawEmbeddings.size(), 2u);
    EXPECT_EQ(after1.rawEmbeddings[1].segmentId, "1-2");
    ASSERT_EQ(after2.rawEmbeddings.size(), 51u);  // no cap here
    EXPECT_EQ(after2.rawEmbeddings.back().segmentId, segmentA);
    EXPECT_EQ(after2.rawEmbeddings.back().embedding, axis(2));
    // Nothing else changes: no recalculation, no counts, no times.
    const auto expectUnchanged = [](const Speaker& before, const Speaker& after) {
        EXPECT_EQ(after.currentEmbedding, before.currentEmbedding);
        EXPECT_EQ(after.duration, before.duration);
        EXPECT_EQ(after.updateCount, before.updateCount);
        EXPECT_EQ(after.updatedAt, before.updatedAt);
    };
    expectUnchanged(before1, after1);
    expectUnchanged(before2, after2);
    EXPECT_FALSE(database.reassignSegment(segmentA, "1", "2"));  // moved already
}

// The segment is named by the id its raw embedding carries in the stored record, as a caller
// listing the records would pass it: the move must still report the segment it moved.
TEST_F(SpeakerManagerMaintenanceTest, ReassigningASegmentByTheIdOfItsOwnEntry) {
    add("1", 1, 1.0f, 3);
    add("2", 1, 1.0f, 1);
    logs.clear();
    // Copied before the move, because the string inside the record is moved away with its entry.
    const std::string expected = database.getSpeakerList()[0].rawEmbeddings.back().segmentId;
    // The argument refers into the very entry being moved, so the log line depends on the function
    // keeping its own copy of the id.
    EXPECT_TRUE(
        database.reassignSegment(database.getSpeakerList()[0].rawEmbeddings.back().segmentId, "1", "2"));
    EXPECT_EQ(taken(), Lines{"INFO SpeakerManager: Reassigned segment " + expected + " from 1 to 2"});
    ASSERT_EQ(database.getSpeaker("2")->rawEmbeddings.size(), 2u);
    EXPECT_EQ(database.getSpeaker("2")->rawEmbeddings.back().segmentId, expected);
}

TEST_F(SpeakerManagerMaintenanceTest, CurrentSpeakerNamesAreTheIdsInStringOrder) {
    add("10", 1, 1, 0);
    add("2", 1, 1, 0);
    add("1", 1, 1, 0);
    EXPECT_EQ(database.getCurrentSpeakerNames(), (std::vector<std::string>{"1", "10", "2"}));
}

}  // namespace
}  // namespace aurelon
