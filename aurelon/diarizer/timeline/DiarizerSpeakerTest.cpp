/*
 * Checks DiarizerSpeaker on its own: how segments enter, leave and move between its finalized and
 * tentative lists, and how its name, slot and id behave through reset, snapshot and rollback. The
 * fixture gives each of its tests a fresh speaker with three segments, so one test can drain or
 * rename it without affecting another. Segments are told apart by their start frames.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "aurelon/diarizer/timeline/DiarizerSpeaker.h"

namespace aurelon {
namespace {

// The range is half-open, so segment(20, 25, false) covers five frames; at the 0.08 passed here
// that makes 0.4 seconds, which the duration test counts on.
DiarizerSegment segment(std::int64_t start, std::int64_t end, bool finalized) {
    return DiarizerSegment(0, start, end, finalized, 0.08f, 0.5f);
}

// Tentative T1 [20, 25) and T2 [30, 32); finalized F1 [0, 10).
class DiarizerSpeakerTest : public ::testing::Test {
protected:
    DiarizerSpeakerTest() {
        speaker.appendFinalized(segment(0, 10, true));
        speaker.appendTentative(segment(20, 25, false));
        speaker.appendTentative(segment(30, 32, false));
    }
    DiarizerSpeaker speaker{"id-1", 3, std::nullopt};
};

TEST_F(DiarizerSpeakerTest, PopLastTakesTentativeSegmentsFirst) {
    // Draining stops at the first empty result. Tentative segments go last-appended first, 30 then
    // 20, before the finalized one at 0 is touched.
    std::vector<std::int64_t> starts;
    while (auto popped = speaker.popLast()) starts.push_back(popped->startFrame);
    EXPECT_EQ(starts, (std::vector<std::int64_t>{30, 20, 0}));
    EXPECT_FALSE(speaker.popLast().has_value());
    EXPECT_FALSE(speaker.hasSegments());
}

TEST_F(DiarizerSpeakerTest, PopLastFromAChosenList) {
    EXPECT_EQ(speaker.popLast(true)->startFrame, 0);
    // Naming a list rules out falling back to the other: the finalized list is now empty, and the
    // two tentative segments stay where they are.
    EXPECT_FALSE(speaker.popLastFinalized().has_value());
    EXPECT_EQ(speaker.popLast(false)->startFrame, 30);
    EXPECT_EQ(speaker.popLastTentative()->startFrame, 20);
    EXPECT_FALSE(speaker.popLastTentative().has_value());
}

TEST_F(DiarizerSpeakerTest, ConditionalPopAsksThePredicateOnceAboutTheCandidate) {
    int calls = 0;
    EXPECT_FALSE(speaker.popLast([&](const DiarizerSegment& s) {
        ++calls;
        EXPECT_EQ(s.startFrame, 30);
        return false;
    }));
    // A refusal ends the pop: the segment at 20 is not offered in place of the one at 30.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(speaker.segmentCount(), 3);

    // The lambda needs its explicit bool return type, since a body that just throws would be
    // deduced as returning void and could not serve as a predicate.
    EXPECT_THROW(speaker.popLast([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.segmentCount(), 3);  // nothing removed, and the mutex was released

    const auto popped = speaker.popLast([](const DiarizerSegment& s) { return s.length() == 2; });
    ASSERT_TRUE(popped.has_value());
    EXPECT_EQ(popped->startFrame, 30);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 1);

    DiarizerSpeaker empty("id-2", 0, std::nullopt);
    bool called = false;
    EXPECT_FALSE(empty.popLast([&](const DiarizerSegment&) {
        called = true;
        return true;
    }));
    EXPECT_FALSE(called);
}

TEST_F(DiarizerSpeakerTest, FinalizeMovesTentativeSegmentsWithTheirFlags) {
    speaker.finalize();
    const auto finalized = speaker.finalizedSegments();
    ASSERT_EQ(finalized.size(), 3u);
    EXPECT_EQ(finalized[0].startFrame, 0);
    EXPECT_TRUE(finalized[0].isFinalized);
    EXPECT_EQ(finalized[1].startFrame, 20);
    // Membership of the finalized list and the segment's own flag can differ after finalize(), so
    // the list can't be inferred from isFinalized.
    EXPECT_FALSE(finalized[1].isFinalized);
    EXPECT_EQ(finalized[2].startFrame, 30);
    EXPECT_FALSE(finalized[2].isFinalized);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
}

TEST_F(DiarizerSpeakerTest, AppendFollowsTheFlagUnlessTheListIsNamed) {
    DiarizerSpeaker other("id-2", 0, std::nullopt);
    other.append(segment(1, 2, true));
    other.appendTentative(segment(3, 4, true));
    other.append(segment(5, 6, false));
    other.appendFinalized(segment(7, 8, false));
    const auto finalized = other.finalizedSegments();
    const auto tentative = other.tentativeSegments();
    ASSERT_EQ(finalized.size(), 2u);
    ASSERT_EQ(tentative.size(), 2u);
    EXPECT_EQ(finalized[0].startFrame, 1);
    EXPECT_EQ(finalized[1].startFrame, 7);
    EXPECT_EQ(tentative[0].startFrame, 3);
    EXPECT_EQ(tentative[1].startFrame, 5);
    // The tentative list wins even though the finalized one holds a later start, 7 against 5; once
    // it is cleared, the finalized tail is returned.
    EXPECT_EQ(other.lastSegment()->startFrame, 5);
    other.clearTentative(false);
    EXPECT_EQ(other.lastSegment()->startFrame, 7);
}

TEST_F(DiarizerSpeakerTest, DescriptionIsTheNameOrTheSlot) {
    EXPECT_EQ(speaker.description(), "Speaker 3");
    speaker.rename("Alice");
    EXPECT_EQ(speaker.description(), "Alice");
    EXPECT_EQ(speaker.name(), "Alice");
    speaker.rename(std::nullopt);
    EXPECT_EQ(speaker.description(), "Speaker 3");
    speaker.reassign(1);
    EXPECT_EQ(speaker.description(), "Speaker 1");
    EXPECT_EQ(speaker.index(), 1);
}

TEST(DiarizerSpeakerDurationTest, DurationsAndFrameCountsSumBothLists) {
    DiarizerSpeaker speaker("id", 0, std::nullopt);
    speaker.append(segment(0, 10, true));
    speaker.append(segment(20, 25, false));
    // 15 frames of 0.08 give 1.2. The tolerance is there because 0.08 has no exact float form.
    EXPECT_NEAR(speaker.speechDuration(), 1.2f, 1e-5f);
    EXPECT_NEAR(speaker.finalizedSpeechDuration(), 0.8f, 1e-5f);
    EXPECT_NEAR(speaker.tentativeSpeechDuration(), 0.4f, 1e-5f);
    EXPECT_EQ(speaker.numSpeechFrames(), 15);
    EXPECT_EQ(speaker.numFinalizedSpeechFrames(), 10);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 5);
    EXPECT_EQ(speaker.segmentCount(), 2);
    EXPECT_EQ(speaker.finalizedSegmentCount(), 1);
}

TEST_F(DiarizerSpeakerTest, SnapshotsCopyEverythingButTheId) {
    speaker.rename("Bob");
    const auto snapshot = speaker.takeSnapshot();
    const DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.id().size(), 36u);
    EXPECT_EQ(copy.name(), "Bob");
    EXPECT_EQ(copy.index(), 3);
    EXPECT_EQ(copy.finalizedSegments(), speaker.finalizedSegments());
    EXPECT_EQ(copy.tentativeSegments(), speaker.tentativeSegments());

    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_EQ(speaker.name(), "Bob");
    EXPECT_EQ(speaker.id(), "id-1");

    speaker.rename("Carol");
    speaker.reassign(0);
    // With true the current name survives while slot and segments return to the snapshot's; with
    // false the name goes back as well. The id is still id-1 at the end.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.name(), "Carol");
    EXPECT_EQ(speaker.index(), 3);
    EXPECT_EQ(speaker.segmentCount(), 3);
    speaker.rollback(snapshot, false);
    EXPECT_EQ(speaker.name(), "Bob");
    EXPECT_EQ(speaker.id(), "id-1");
}

TEST_F(DiarizerSpeakerTest, SegmentListsCanBeReplaced) {
    speaker.setFinalizedSegments({segment(40, 41, true), segment(50, 55, true)});
    speaker.setTentativeSegments({});
    EXPECT_EQ(speaker.numSpeechFrames(), 6);
    EXPECT_EQ(speaker.lastSegment()->startFrame, 50);
}

}  // namespace
}  // namespace aurelon
