/*
 * Exercises the timeline's public behaviour with small inputs worked out by hand. The tests cover
 * refused input, storage limits, queries outside the stores, speaker slots, finalizing, resets,
 * rebuilds, snapshots and rollbacks. Two kinds of input recur: numbered() blocks, whose values
 * reveal where each one was stored, and a short talking pattern with known segments. Whole states
 * are compared through describe(), and expectError() checks the kind and the exact text of a
 * refusal.
 */
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/timeline/DiarizerTimeline.h"
#include "aurelon/diarizer/timeline/DiarizerTimelineError.h"
#include "testing/diarizer/TimelineState.h"

namespace aurelon {
namespace {

using ::testing::diarizer::describe;
using Kind = DiarizerTimelineError::Kind;

// The other settings keep their defaults, so a test changes just the field it is about.
DiarizerTimelineConfig slots(std::int64_t count) {
    return DiarizerTimelineConfig::defaultConfig(count, 0.08f);
}

// Frame f of slot s holds f + s / 10: every stored value names its own position.
std::vector<float> numbered(std::int64_t firstFrame, std::int64_t frames, std::int64_t speakers) {
    // The values exceed 1 from the second frame on, which suits storage checks; against a
    // threshold of 0.5 they also count as speech.
    std::vector<float> values;
    for (std::int64_t f = firstFrame; f < firstFrame + frames; ++f)
        for (std::int64_t s = 0; s < speakers; ++s) values.push_back(static_cast<float>(f) + 0.1f * s);
    return values;
}

// Without the ADD_FAILURE, a call that throws nothing would pass unnoticed. Other exception types
// are not caught here and fail the test through the framework.
template <class Call>
void expectError(Call call, Kind kind, const char* text) {
    try {
        call();
        ADD_FAILURE() << "no error; expected: " << text;
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(error.kind(), kind);
        EXPECT_STREQ(error.what(), text);
    }
}

// One speaker talking in frames 1-2 and 4-5, then from 9 on: some finalized and tentative state.
std::shared_ptr<DiarizerTimeline> talkingTimeline(DiarizerTimelineConfig config = {}) {
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    // At a threshold of 0.5 the finalized frames give [1, 3) and [4, 6) and leave a run open from
    // 9. Tentative frame 10 (0.9) extends it and frame 11 (0.3) ends it, so it is reported as [9,
    // 11).
    timeline->addPredictions({0.1f, 0.7f, 0.8f, 0.4f, 0.6f, 0.6f, 0.2f, 0.2f, 0.2f, 0.9f}, {0.9f, 0.3f});
    return timeline;
}

TEST(DiarizerTimelineTest, MisalignedBlocksAreRefusedAndChangeNothing) {
    DiarizerTimeline timeline(slots(4));
    timeline.addPredictions(numbered(0, 3, 4), numbered(3, 2, 4));
    // Finalized frames, tentative frames and a named speaker are all present, so a partial change
    // by a refused call would show in the comparison.
    timeline.upsertSpeaker("Ann", 2);
    const auto before = describe(timeline);

    expectError([&] { timeline.addPredictions(std::vector<float>(6, 0.9f), {}); },
                Kind::misalignedFinalizedPredictions,
                "The number of finalized predictions (6) isn't a multiple of the speaker count (4).");
    // Both blocks are misaligned here, and the finalized one is reported.
    expectError([&] { timeline.addPredictions(std::vector<float>(10, 0.9f), std::vector<float>(7, 0.9f)); },
                Kind::misalignedFinalizedPredictions,
                "The number of finalized predictions (10) isn't a multiple of the speaker count (4).");
    // The finalized block is fine, two frames of four slots, yet it must not be stored: both
    // blocks have to be checked before either is applied.
    expectError([&] { timeline.addPredictions(std::vector<float>(8, 0.9f), std::vector<float>(7, 0.9f)); },
                Kind::misalignedTentativePredictions,
                "The number of tentative predictions (7) isn't a multiple of the speaker count (4).");
    expectError([&] { timeline.addChunk(DiarizerChunkResult(3, std::vector<float>(5, 0.9f), 1, {}, 0)); },
                Kind::misalignedFinalizedPredictions,
                "The number of finalized predictions (5) isn't a multiple of the speaker count (4).");
    // rebuild replaces everything, so its check has to come before the old state is cleared.
    expectError([&] { timeline.rebuild({}, std::vector<float>(2, 0.9f), false, true); },
                Kind::misalignedTentativePredictions,
                "The number of tentative predictions (2) isn't a multiple of the speaker count (4).");
    // A chunk whose declared count disagrees with its block would misplace every later frame.
    expectError([&] { timeline.addChunk(DiarizerChunkResult(3, std::vector<float>(8, 0.9f), 3, {}, 0)); },
                Kind::mismatchedFinalizedFrameCount,
                "The finalized frame count (3) doesn't match the finalized predictions (2 frames).");
    EXPECT_EQ(describe(timeline), before);

    // The constructor refuses the same way: 7 values fill three frames of two slots and leave one
    // over.
    expectError([] { DiarizerTimeline(std::vector<float>(7, 0.1f), slots(2), true); },
                Kind::misalignedFinalizedPredictions,
                "The number of finalized predictions (7) isn't a multiple of the speaker count (2).");
}

TEST(DiarizerTimelineTest, ConfigurationsThatCannotWorkAreRefused) {
    expectError([] { DiarizerTimeline timeline(slots(0)); }, Kind::invalidSpeakerCount,
                "The speaker count (0) must be at least 1.");
    expectError([] { DiarizerTimeline timeline(slots(-3)); }, Kind::invalidSpeakerCount,
                "The speaker count (-3) must be at least 1.");
    // Just negative limits are refused; 0 is a valid setting that keeps no frames.
    expectError([] { DiarizerTimeline timeline(DiarizerTimelineConfig{.maxStoredFrames = -1}); },
                Kind::negativeMaxStoredFrames, "The maximum number of stored frames (-1) can't be negative.");
}

TEST(DiarizerTimelineTest, StorageKeepsTheMostRecentFrames) {
    auto config = slots(4);
    config.maxStoredFrames = 100;
    DiarizerTimeline timeline(config);
    // Ten blocks of 15 frames make 150, so a limit of 100 drops frames 0 to 49.
    for (std::int64_t first = 0; first < 150; first += 15)
        timeline.addPredictions(numbered(first, 15, 4), {});

    // The cursor counts frames seen, not frames stored, and queries keep using absolute frame
    // numbers after trimming: 49 is gone, 50 is the oldest, 150 has not arrived.
    EXPECT_EQ(timeline.numFinalizedFrames(), 150);
    EXPECT_EQ(timeline.finalizedPredictions(), numbered(50, 100, 4));
    EXPECT_TRUE(std::isnan(timeline.probability(0, 49)));
    EXPECT_EQ(timeline.probability(0, 50), 50.0f);
    EXPECT_EQ(timeline.probability(3, 149), 149.3f);
    EXPECT_TRUE(std::isnan(timeline.probability(0, 150)));

    // finalize() trims what it promotes as well.
    timeline.addPredictions({}, numbered(150, 20, 4));
    timeline.finalize();
    // 150 + 20 = 170 frames seen, of which the last 100 start at 70.
    EXPECT_EQ(timeline.numFinalizedFrames(), 170);
    EXPECT_EQ(timeline.finalizedPredictions(), numbered(70, 100, 4));
}

TEST(DiarizerTimelineTest, ALimitPastWhatAnyStoreHoldsKeepsEveryFrame) {
    // Frames times slots pass 64 bits: wrapped, 2^62 frames of 4 slots were a limit of no value and
    // 2^61 + 1 frames one of a single frame.
    for (const std::int64_t limit :
         {std::int64_t{1} << 62, (std::int64_t{1} << 61) + 1, std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(limit);
        auto config = slots(4);
        config.maxStoredFrames = limit;
        DiarizerTimeline timeline(config);
        // 15 finalized and 5 tentative frames; the limit must not touch either block, and
        // finalize() then has to keep all 20.
        timeline.addPredictions(numbered(0, 15, 4), numbered(15, 5, 4));
        EXPECT_EQ(timeline.finalizedPredictions(), numbered(0, 15, 4));
        timeline.finalize();
        EXPECT_EQ(timeline.finalizedPredictions(), numbered(0, 20, 4));
        EXPECT_EQ(timeline.probability(1, 0), 0.1f);

        // The last argument leaves the stream open, so the two tentative frames stay out of the
        // finalized store.
        DiarizerTimeline rebuilt(numbered(0, 10, 4), numbered(10, 2, 4), config, false);
        EXPECT_EQ(rebuilt.finalizedPredictions(), numbered(0, 10, 4));
    }
}

TEST(DiarizerTimelineTest, StoringNoFramesStillCountsThem) {
    auto config = slots(2);
    config.maxStoredFrames = 0;
    DiarizerTimeline timeline(config);
    timeline.addPredictions(numbered(0, 10, 2), numbered(10, 3, 2));
    timeline.addPredictions(numbered(10, 5, 2), {});
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
    EXPECT_EQ(timeline.numFinalizedFrames(), 15);
    for (std::int64_t frame = 0; frame < 15; ++frame) EXPECT_TRUE(std::isnan(timeline.probability(0, frame)));
    // 15 frames of 0.08 s: the duration follows the cursor, not the empty store.
    EXPECT_NEAR(timeline.duration(), 1.2f, 1e-6f);

    DiarizerTimeline rebuilt(numbered(0, 10, 2), numbered(10, 2, 2), config, true);
    EXPECT_TRUE(rebuilt.finalizedPredictions().empty());
    // Completing the rebuild promotes the 2 tentative frames, giving 10 + 2, although none of them
    // is stored.
    EXPECT_EQ(rebuilt.numFinalizedFrames(), 12);
}

TEST(DiarizerTimelineTest, ProbabilityQueriesOutsideTheStoresGiveNaN) {
    DiarizerTimeline timeline(slots(4));
    timeline.addPredictions(numbered(0, 5, 4), numbered(5, 3, 4));
    struct Case {
        std::int64_t speaker, frame;
        float finalized, tentative;  // NaN where out of range
    };
    // Frames 0 to 4 are finalized and 5 to 7 tentative, and each query answers for its own store.
    // The speaker needs a range check of its own: with four slots, speaker 4 of frame 1 would
    // index 1 * 4 + 4 = 8, which is slot 0 of frame 2, and speaker -1 would index 3, which is slot
    // 3 of frame 0.
    const Case cases[] = {
        {0, 0, 0.0f, NAN}, {3, 4, 4.3f, NAN}, {0, 5, NAN, 5.0f}, {2, 7, NAN, 7.2f}, {0, 8, NAN, NAN},
        {4, 1, NAN, NAN},  {4, 6, NAN, NAN},  {-1, 1, NAN, NAN}, {0, -1, NAN, NAN}, {-1, 6, NAN, NAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "speaker " << c.speaker << " frame " << c.frame);
        const float finalized = timeline.probability(c.speaker, c.frame);
        const float tentative = timeline.tentativeProbability(c.speaker, c.frame);
        // NaN compares unequal to itself, so these cases can't use EXPECT_EQ.
        if (std::isnan(c.finalized))
            EXPECT_TRUE(std::isnan(finalized)) << finalized;
        else
            EXPECT_EQ(finalized, c.finalized);
        if (std::isnan(c.tentative))
            EXPECT_TRUE(std::isnan(tentative)) << tentative;
        else
            EXPECT_EQ(tentative, c.tentative);
    }
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_EQ(timeline.numTentativeFrames(), 3);
    EXPECT_EQ(timeline.numFrames(), 8);
    // 5 finalized frames of 0.08 s give 0.4 s and 3 tentative ones 0.24 s, together 0.64 s.
    EXPECT_NEAR(timeline.finalizedDuration(), 0.4f, 1e-6f);
    EXPECT_NEAR(timeline.tentativeDuration(), 0.24f, 1e-6f);
    EXPECT_NEAR(timeline.duration(), 0.64f, 1e-6f);
    EXPECT_EQ(timeline.speakerCapacity(), 4);
}

TEST(DiarizerTimelineTest, UpsertChoosesTheRequestedOrLowestFreeSlot) {
    DiarizerTimeline timeline(slots(4));
    const auto zero = timeline.upsertSpeaker("A", 0);
    const auto two = timeline.upsertSpeaker("C", 2);
    ASSERT_TRUE(zero && two);

    // Slots 0 and 2 are taken, so the lowest free one is 1; the nameless speaker after it gets 3.
    const auto one = timeline.upsertSpeaker("B", std::nullopt);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->index(), 1);
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, std::nullopt)->index(), 3);
    // With all four slots occupied, or with an index outside 0 to 3, the result is null rather
    // than an exception, and the size check below shows that nothing was added.
    EXPECT_EQ(timeline.upsertSpeaker("E", std::nullopt), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("E", 4), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("E", -1), nullptr);
    EXPECT_EQ(timeline.speakers().size(), 4u);

    // An occupied slot keeps its object and takes the new name; none removes it.
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 2), two);
    EXPECT_EQ(two->name(), std::nullopt);
    EXPECT_EQ(timeline.upsertSpeaker("Cleo", 2), two);
    EXPECT_EQ(two->description(), "Cleo");
    EXPECT_EQ(timeline.speakers().at(2), two);
    EXPECT_NE(zero->id(), two->id());
}

TEST(DiarizerTimelineTest, FinalizePromotesTheProvisionalStateAsItIs) {
    const auto timeline = talkingTimeline();
    const auto speaker = timeline->speakers().at(0);
    ASSERT_EQ(speaker->tentativeSegmentCount(), 1);  // the run open from 9, reported to 11

    timeline->finalize();
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    EXPECT_EQ(timeline->numFinalizedFrames(), 12);
    EXPECT_EQ(timeline->finalizedPredictions().size(), 12u);
    // Frame 10 was tentative before and is now answered from the finalized store, 10 + 2 frames in
    // all.
    EXPECT_EQ(timeline->probability(0, 10), 0.9f);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    const auto finalized = speaker->finalizedSegments();
    ASSERT_EQ(finalized.size(), 3u);
    EXPECT_EQ(finalized[2].startFrame, 9);
    EXPECT_EQ(finalized[2].endFrame, 11);
    // The promoted run keeps the flag it had as a tentative segment, so a segment in the finalized
    // list can have isFinalized false. Segments that ended before the promotion have it true.
    EXPECT_FALSE(finalized[2].isFinalized);
    EXPECT_TRUE(finalized[0].isFinalized);
}

TEST(DiarizerTimelineTest, TentativeBlocksReplaceEachOtherAndNeverLeakIntoTheFinalizedState) {
    DiarizerTimeline timeline(slots(1));
    // The tentative block starts at the cursor, 2, so its two loud frames are 2 and 3.
    auto update = timeline.addPredictions({0.1f, 0.1f}, {0.9f, 0.9f, 0.1f});
    ASSERT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_EQ(update.tentativeSegments[0].startFrame, 2);

    // Only tentative frames: the cursor stays, the provisional picture is replaced.
    update = timeline.addPredictions({}, {0.1f, 0.1f, 0.1f, 0.8f});
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    ASSERT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_EQ(update.tentativeSegments[0].startFrame, 5);
    EXPECT_EQ(update.tentativeSegments[0].endFrame, 6);
    EXPECT_EQ(update.chunkResult.startFrame, 2);
    EXPECT_EQ(update.chunkResult.tentativeStartFrame(), 2);
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1);

    // The runs seen only in tentative blocks left no trace in the finalized state.
    update = timeline.addPredictions({0.1f}, {});
    EXPECT_TRUE(update.finalizedSegments.empty());
    EXPECT_TRUE(update.tentativeSegments.empty());
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
}

TEST(DiarizerTimelineTest, ChunksLandAtTheCursorWhateverTheirStartFrame) {
    DiarizerTimeline timeline(slots(2));
    const auto update =
        timeline.addChunk(DiarizerChunkResult(500, numbered(0, 3, 2), 3, numbered(3, 1, 2), 1));
    // The update returns the chunk with the start frame it came with, while the frames are stored
    // from the cursor on: 0 to 2 finalized and 3 tentative.
    EXPECT_EQ(update.chunkResult.startFrame, 500);
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);
    EXPECT_EQ(timeline.probability(1, 2), 2.1f);
    EXPECT_EQ(timeline.tentativeProbability(1, 3), 3.1f);
}

TEST(DiarizerTimelineTest, ResetsKeepSpeakersWithoutSegmentsOrDropThem) {
    auto timeline = talkingTimeline(slots(1));
    // Held across the reset to show that the same object is kept with its id and name, and merely
    // loses its segments.
    const auto speaker = timeline->speakers().at(0);
    speaker->rename("Dana");
    const auto id = speaker->id();

    timeline->reset(true);
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_TRUE(timeline->finalizedPredictions().empty());
    EXPECT_TRUE(timeline->tentativePredictions().empty());
    EXPECT_FALSE(timeline->hasSegments());
    ASSERT_EQ(timeline->speakers().size(), 1u);
    EXPECT_EQ(timeline->speakers().at(0), speaker);
    EXPECT_EQ(speaker->id(), id);
    EXPECT_EQ(speaker->name(), "Dana");
    EXPECT_FALSE(speaker->hasSegments());

    // The extraction state was reset too: the same frames give the same segments again.
    const auto fresh = talkingTimeline(slots(1));
    // If the run open from frame 9 had survived the reset, the first segment would differ from
    // that of the fresh timeline.
    timeline->addPredictions({0.1f, 0.7f, 0.8f, 0.4f, 0.6f, 0.6f, 0.2f, 0.2f, 0.2f, 0.9f}, {0.9f, 0.3f});
    auto picture = describe(*timeline);
    // The fresh timeline's speaker has no name, so "Dana" is taken out of the copied picture
    // before comparing.
    picture.speakers.at(0).name = std::nullopt;
    EXPECT_EQ(picture, describe(*fresh));

    timeline->reset(false);
    EXPECT_TRUE(timeline->speakers().empty());
}

TEST(DiarizerTimelineTest, ResetWithAPredicateKeepsExactlyTheChosenSpeakers) {
    DiarizerTimeline timeline(slots(3));
    // All three slots talk in frame 0 and are silent in frame 1, so each gets a speaker with a
    // closed segment.
    timeline.addPredictions({0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f}, {});
    timeline.upsertSpeaker("Named", 1);
    std::vector<std::int64_t> asked;
    timeline.reset([&](const DiarizerSpeaker& speaker) {
        asked.push_back(speaker.index());
        return speaker.name().has_value();
    });
    // The predicate is asked once per speaker, in ascending slot order.
    EXPECT_EQ(asked, (std::vector<std::int64_t>{0, 1, 2}));
    const auto speakers = timeline.speakers();
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_EQ(speakers.at(1)->name(), "Named");
    // Being kept saves the speaker and its name, not its segments.
    EXPECT_FALSE(speakers.at(1)->hasSegments());
    EXPECT_EQ(timeline.numFrames(), 0);
}

TEST(DiarizerTimelineTest, WithoutStoredSegmentsUpdatesStillListThem) {
    auto config = slots(1);
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    const auto update =
        timeline.addPredictions({0.1f, 0.7f, 0.8f, 0.4f, 0.6f, 0.6f, 0.2f, 0.2f, 0.2f, 0.9f}, {0.9f, 0.3f});
    // Extraction runs as usual and reports the segments of talkingTimeline; they are just not
    // kept, and no speaker is created for them.
    EXPECT_EQ(update.finalizedSegments.size(), 2u);
    EXPECT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_FALSE(timeline.hasSegments());

    const auto named = timeline.upsertSpeaker("Eve", std::nullopt);
    ASSERT_TRUE(named);
    // These frames end the run open from 9 and hold another at frame 12, yet the speaker added by
    // hand receives neither.
    timeline.addPredictions({0.2f, 0.2f, 0.9f, 0.1f}, {});
    EXPECT_FALSE(named->hasSegments());
    EXPECT_FALSE(timeline.hasSegments());
}

TEST(DiarizerTimelineTest, RebuildReportsBothPassesAsEmitted) {
    DiarizerTimeline timeline(slots(1));
    timeline.upsertSpeaker("Kept", 0);
    // The first flag keeps existing speakers and the second completes the stream, which promotes
    // the tentative block.
    const auto update = timeline.rebuild({0.1f, 0.7f, 0.8f, 0.4f, 0.6f, 0.6f, 0.2f, 0.2f, 0.2f, 0.9f},
                                         {0.9f, 0.3f}, true, true);
    EXPECT_EQ(update.finalizedSegments.size(), 2u);
    ASSERT_EQ(update.tentativeSegments.size(), 1u);  // promoted by the completion, still listed here
    EXPECT_EQ(update.tentativeSegments[0].endFrame, 11);
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    // The chunk result describes the blocks as passed, 10 and 2 frames, while the timeline itself
    // already counts 12 finalized ones.
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 10);
    EXPECT_EQ(update.chunkResult.tentativeFrameCount, 2);
    EXPECT_EQ(timeline.numFinalizedFrames(), 12);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->name(), "Kept");
    // [1, 3) and [4, 6) from the finalized pass, plus the promoted [9, 11).
    EXPECT_EQ(speaker->finalizedSegmentCount(), 3);

    // Not complete: the tentative block stays provisional.
    timeline.rebuild({0.1f, 0.9f}, {0.9f, 0.1f}, false, false);
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    EXPECT_EQ(timeline.numTentativeFrames(), 2);
    EXPECT_EQ(timeline.speakers().at(0)->name(), std::nullopt);
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1);
}

TEST(DiarizerTimelineTest, ACopyFromASnapshotAnswersLikeTheOriginal) {
    auto config = slots(2);
    config.maxStoredFrames = 6;
    DiarizerTimeline original(config);
    original.addPredictions(numbered(0, 8, 2), numbered(8, 2, 2));
    // 10 finalized frames under a limit of 6 leave frames 4 to 9 stored, plus one tentative frame,
    // so the copy has trimmed storage to reproduce.
    original.addPredictions({0.9f, 0.1f, 0.9f, 0.1f}, {0.9f, 0.9f});
    original.upsertSpeaker("Finn", 1);

    const DiarizerTimeline copy(original.takeSnapshot(), config);
    EXPECT_EQ(describe(copy), describe(original));
    // The ranges go past both ends on purpose: frames from -1 to 13 and one slot beyond the two
    // that exist.
    for (std::int64_t frame = -1; frame < 14; ++frame)
        for (std::int64_t speaker = 0; speaker < 3; ++speaker) {
            const float a = original.probability(speaker, frame), b = copy.probability(speaker, frame);
            const float ta = original.tentativeProbability(speaker, frame);
            const float tb = copy.tentativeProbability(speaker, frame);
            EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || a == b) << frame;
            EXPECT_TRUE((std::isnan(ta) && std::isnan(tb)) || ta == tb) << frame;
        }
    for (const auto& [slot, speaker] : copy.speakers())
        EXPECT_NE(speaker->id(), original.speakers().at(slot)->id());

    // The extraction state came along: both continue alike.
    DiarizerTimeline configured(DiarizerTimeline::ConfiguredSnapshot{config, original.takeSnapshot()});
    const std::vector<float> more = {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    original.addPredictions(more, {});
    configured.addPredictions(more, {});
    EXPECT_EQ(describe(configured), describe(original));

    auto bare = config;
    bare.storeSegments = false;
    // Speakers recorded in the snapshot are not taken over when the target configuration stores no
    // segments.
    EXPECT_TRUE(DiarizerTimeline(original.takeSnapshot(), bare).speakers().empty());
}

TEST(DiarizerTimelineTest, ACopyFromASnapshotKeepsOnlyWhatItsOwnLimitAllows) {
    // 30 finalized frames of 2 slots taken without a limit, then 4 tentative ones.
    DiarizerTimeline original(slots(2));
    original.addPredictions(numbered(0, 30, 2), numbered(30, 4, 2));
    const auto snapshot = original.takeSnapshot();

    struct Case {
        std::optional<std::int64_t> limit;
        std::int64_t firstStored;  // of the 30 finalized frames
    };
    // With 30 finalized frames, a limit of 10 keeps 20 to 29 and a limit of 0 keeps none. 29 and
    // 30 lie on either side of the point where trimming begins.
    for (const Case c : {Case{10, 20}, Case{0, 30}, Case{29, 1}, Case{30, 0}, Case{std::nullopt, 0}}) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        auto config = slots(2);
        config.maxStoredFrames = c.limit;
        DiarizerTimeline copy(snapshot, config);
        EXPECT_EQ(copy.finalizedPredictions(), numbered(c.firstStored, 30 - c.firstStored, 2));
        // Trimming the copy does not move its cursor, and the tentative frames below do not count
        // against the limit.
        EXPECT_EQ(copy.numFinalizedFrames(), 30);
        EXPECT_EQ(copy.tentativePredictions(), numbered(30, 4, 2));
        if (c.firstStored > 0) {
            EXPECT_TRUE(std::isnan(copy.probability(0, c.firstStored - 1)));
        }
        if (c.firstStored < 30) {
            EXPECT_EQ(copy.probability(1, c.firstStored), c.firstStored + 0.1f);
        }

        // Promoting the tentative frames keeps within the same limit.
        copy.finalize();
        // 34 frames exist after promotion: a limit of 10 keeps 24 to 33, a limit of 30 keeps 4 to
        // 33, and no limit keeps them all.
        const std::int64_t kept = c.limit ? std::min<std::int64_t>(*c.limit, 34) : 34;
        EXPECT_EQ(copy.finalizedPredictions(), numbered(34 - kept, kept, 2));
    }
}

TEST(DiarizerTimelineTest, SnapshotsOfAnotherSlotCountAreRefused) {
    DiarizerTimeline two(slots(2));
    two.addPredictions(numbered(0, 3, 2), {});
    DiarizerTimeline four(slots(4));
    four.addPredictions(numbered(0, 2, 4), {});
    const auto before = describe(four);
    const auto text = "The snapshot has 2 speaker slots, but the timeline has 4.";
    // Both rollback and construction from a snapshot compare slot counts, and the refused rollback
    // must leave the four-slot state as it was.
    expectError([&] { four.rollback(two.takeSnapshot(), false); }, Kind::mismatchedSnapshot, text);
    expectError([&] { DiarizerTimeline copy(two.takeSnapshot(), slots(4)); }, Kind::mismatchedSnapshot, text);
    EXPECT_EQ(describe(four), before);
}

TEST(DiarizerTimelineTest, RollbackRestoresOrDropsSpeakers) {
    DiarizerTimeline timeline(slots(3));
    timeline.addPredictions({0.9f, 0.1f, 0.1f}, {});
    timeline.upsertSpeaker("Gil", 0);
    const auto snapshot = timeline.takeSnapshot();
    const auto before = describe(timeline);
    const auto gil = timeline.speakers().at(0);

    // Slot 1 talks in frames 1 and 2 and slot 2 just in the tentative frame, which is enough to
    // create a speaker for each.
    timeline.addPredictions({0.1f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f}, {0.1f, 0.1f, 0.9f});
    gil->rename("Renamed");
    ASSERT_EQ(timeline.speakers().size(), 3u);

    timeline.rollback(snapshot, true);
    EXPECT_EQ(timeline.speakers().size(), 3u);  // kept, with the segments they gained
    EXPECT_EQ(gil->name(), "Renamed");

    // The same snapshot is used a second time, so a rollback does not use it up. Now the two later
    // speakers go and the old name returns.
    timeline.rollback(snapshot, false);
    EXPECT_EQ(describe(timeline), before);
    // Handles that callers already hold stay attached to the timeline after a rollback.
    EXPECT_EQ(timeline.speakers().at(0), gil);  // the same object, rolled back
}

TEST(DiarizerTimelineTest, ReplacingASpeakerCanCarryTheOpenRunAlong) {
    // Slot 0 talks from frame 2 and is still talking at the end of the chunk.
    const std::vector<float> talking = {0.1f, 0.1f, 0.9f, 0.9f};
    {
        DiarizerTimeline timeline(slots(1));
        timeline.addPredictions(talking, {});
        const auto old = timeline.speakers().at(0);
        auto replacement = std::make_shared<DiarizerSpeaker>("new-id", 7, "Hana");
        // The speaker was built with index 7; placing it in slot 0 rewrites that to 0.
        EXPECT_EQ(timeline.upsertSpeaker(replacement, 0, true), replacement);
        EXPECT_EQ(replacement->index(), 0);
        EXPECT_EQ(timeline.speakers().at(0), replacement);
        // The open run moves rather than being copied, so the old speaker ends up with no
        // segments.
        EXPECT_FALSE(old->hasSegments());
        ASSERT_EQ(replacement->tentativeSegmentCount(), 1);
        // The run continues into the new speaker.
        timeline.addPredictions({0.9f, 0.1f, 0.1f}, {});
        const auto segments = replacement->finalizedSegments();
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].startFrame, 2);
        // Frame 4 still talks and frame 5 is silent, which closes the run as [2, 5) with the start
        // it had under the old speaker.
        EXPECT_EQ(segments[0].endFrame, 5);
    }
    {
        DiarizerTimeline timeline(slots(1));
        timeline.addPredictions(talking, {});
        auto replacement = std::make_shared<DiarizerSpeaker>("new-id", 0, std::nullopt);
        timeline.upsertSpeaker(replacement, 0, false);
        EXPECT_FALSE(replacement->hasSegments());
        // The slot starts over: the frames after the swap open no segment begun before it.
        timeline.addPredictions({0.9f, 0.1f, 0.1f}, {});
        const auto segments = replacement->finalizedSegments();
        ASSERT_EQ(segments.size(), 1u);
        // Frames 2 and 3 belonged to the run dropped at the swap, so just frame 4 is left, as [4,
        // 5).
        EXPECT_EQ(segments[0].startFrame, 4);
        EXPECT_EQ(segments[0].endFrame, 5);
    }
    DiarizerTimeline timeline(slots(2));
    // Slot 2 does not exist in a timeline of two, so the result is null and the speaker is not
    // added.
    EXPECT_EQ(timeline.upsertSpeaker(std::make_shared<DiarizerSpeaker>("x", 0, std::nullopt), 2, true),
              nullptr);
    EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimelineTest, RemovingASpeakerCanClearItsOpenRun) {
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear);
        DiarizerTimeline timeline(slots(2));
        // Slot 0 talks in frames 0 and 1 with no silence after them, so its run is still open when
        // the speaker is removed.
        timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.1f}, {});
        const auto removed = timeline.removeSpeaker(0, clear);
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->index(), 0);
        EXPECT_EQ(timeline.speakers().count(0), 0u);
        // The slot is already empty; this and the indices outside the two slots return null.
        EXPECT_EQ(timeline.removeSpeaker(0, clear), nullptr);
        EXPECT_EQ(timeline.removeSpeaker(2, clear), nullptr);
        EXPECT_EQ(timeline.removeSpeaker(-1, clear), nullptr);

        const auto update = timeline.addPredictions({0.1f, 0.1f}, {});
        // Kept, the run closes into a new speaker as [0, 2); cleared, nothing of it remains.
        if (clear) {
            EXPECT_TRUE(update.finalizedSegments.empty());
        } else {
            ASSERT_EQ(update.finalizedSegments.size(), 1u);
            EXPECT_EQ(update.finalizedSegments[0].startFrame, 0);
            EXPECT_EQ(update.finalizedSegments[0].endFrame, 2);
            // The slot gets a new speaker object; the removed one is not brought back.
            EXPECT_NE(timeline.speakers().at(0), removed);
        }
    }
}

}  // namespace
}  // namespace aurelon
