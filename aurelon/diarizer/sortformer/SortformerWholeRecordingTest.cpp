/*
 * Runs SortformerDiarizer end to end on synthetic speech whose turns name the slot the scripted
 * model should report, and checks complete runs, enrollment and how the two affect each other. The
 * fixture gives each test a new diarizer and log capture, while the loaded model is shared by the
 * process. Expected counts follow from the default geometry: 16 kHz audio, 1280 samples (80 ms)
 * per encoder frame and 6 frames, or 7680 samples, per chunk. Call order matters, because
 * enrollment, streaming and complete runs leave names, FIFO frames and timeline contents that the
 * next call keeps or drops.
 */
#include <gtest/gtest.h>

#include <set>
#include <stop_token>
#include <tuple>
#include <vector>

#include "aurelon/diarizer/sortformer/SortformerDiarizer.h"
#include "aurelon/diarizer/sortformer/SortformerError.h"
#include "aurelon/diarizer/sortformer/SortformerTestModels.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/diarizer/SortformerAudio.h"
#include "testing/diarizer/TimelineState.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;
using sortformer_test::scriptedModels;

// Lists each slot with its name, nullopt for a slot that has none. The result is compared with
// literal vectors, so order counts: callers expect ascending slot numbers.
std::vector<std::pair<std::int64_t, std::optional<std::string>>> namedSlots(
    const DiarizerTimeline& timeline) {
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> out;
    for (const auto& [slot, speaker] : timeline.speakers()) out.emplace_back(slot, speaker->name());
    return out;
}

class SortformerWholeRecordingTest : public ::testing::Test {
protected:
    testing::LogCapture logs;
    SortformerDiarizer diarizer;

    SortformerWholeRecordingTest() { diarizer.initialize(scriptedModels()); }

    // Enrolls a clip in which one voice talks from start to end; `slot` picks the voice and hence
    // the slot the model activates. The default 3 seconds are well above the 1.04 seconds
    // enrollment asks for. The result is null when enrollment is refused.
    std::shared_ptr<DiarizerSpeaker> enroll(const std::string& name, int slot, bool overwrite = false,
                                            double seconds = 3.0) {
        return diarizer.enrollSpeaker(td::speakerAudio(seconds, {{0.0, seconds, slot}}), std::nullopt, name,
                                      overwrite);
    }
};

TEST_F(SortformerWholeRecordingTest, ProgressCountsSamplesChunkByChunk) {
    const auto audio = td::speakerAudio(6.25, {{1.0, 6.25, 3}});
    ASSERT_EQ(audio.size(), 100'000u);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> progress;
    std::vector<std::int64_t> framesSeen;
    // Taken before the run, so the callback can check that the timeline object is not swapped
    // while chunks are processed.
    const auto expectedTimeline = diarizer.timeline();
    const auto timeline =
        diarizer.processComplete(audio, std::nullopt, false, true,
                                 [&](std::int64_t processed, std::int64_t total, std::int64_t chunks) {
                                     progress.emplace_back(processed, total, chunks);
                                     // The diarizer can be read while the callback runs.
                                     framesSeen.push_back(diarizer.numFramesProcessed());
                                     EXPECT_TRUE(diarizer.isAvailable());
                                     EXPECT_EQ(diarizer.timeline(), expectedTimeline);
                                 });
    // 13 × 7680 = 99,840 samples, so 160 remain for a fourteenth call. That call reports the true
    // total instead of 14 × 7680 = 107,520, which is why it is checked apart from the loop.
    ASSERT_EQ(progress.size(), 14u);
    for (std::int64_t k = 1; k <= 13; ++k)
        EXPECT_EQ(progress[static_cast<std::size_t>(k - 1)], std::make_tuple(7680 * k, 100'000, k));
    EXPECT_EQ(progress.back(), std::make_tuple(100'000, 100'000, 14));
    // 13 chunks of 6 final frames and a last core of 2 mel frames (one encoder frame).
    EXPECT_EQ(diarizer.numFramesProcessed(), 79);
    EXPECT_EQ(timeline, diarizer.timeline());
    EXPECT_EQ(timeline->numFinalizedFrames(), 79);
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    ASSERT_EQ(timeline->speakers().count(3), 1u);
    const auto segments = timeline->speakers().at(3)->finalizedSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NEAR(segments[0].startTime(), 1.0f, 0.17f);
    // The tone ends at 6.25 s, but 79 frames of 0.08 s reach 6.32 s, since the partly filled last
    // frame counts whole. The tolerance is about two frames.
    EXPECT_NEAR(segments[0].endTime(), 6.32f, 0.17f);
}

TEST_F(SortformerWholeRecordingTest, DebugModePrintsOneSummaryLine) {
    auto config = SortformerConfig::defaultConfig();
    config.debugMode = true;
    SortformerDiarizer debug(config);
    // The model is looked up by the five length settings alone, so the debug config reuses the one
    // the fixture already loaded.
    debug.initialize(scriptedModels(config));
    const auto audio = td::speakerAudio(6.25, {{1.0, 3.0, 0}});
    testing::internal::CaptureStdout();
    debug.processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
    // 316 is 79 frames times 4 speaker probabilities.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DEBUG] Phase 2 complete: diarizerChunks=14, totalProbs=316, totalFrames=79\n");

    testing::internal::CaptureStdout();
    diarizer.processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SortformerWholeRecordingTest, EmptyAudioGivesAnEmptyTimeline) {
    // Leaves frames in the diarizer first; otherwise the zero counts below would hold even if an
    // empty run reset nothing.
    diarizer.process(td::speakerAudio(3.0, {{0.0, 3.0, 1}}), std::nullopt);
    ASSERT_GT(diarizer.numFramesProcessed(), 0);
    int calls = 0;
    const auto timeline =
        diarizer.processComplete(std::vector<float>{}, std::nullopt, std::nullopt, true,
                                 [&](std::int64_t, std::int64_t, std::int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_FALSE(timeline->hasSegments());
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
}

TEST_F(SortformerWholeRecordingTest, FinalizingOnCompletionClosesTheLastSegment) {
    // Talking to the end (the last encoder frame holds 5 mel frames of the tone).
    const auto audio = td::speakerAudio(3.0, {{1.5, 3.0, 0}});
    // Both passes use the same diarizer; the `false` before `finalize` drops what the previous
    // pass left, so the counts do not add up across passes.
    for (const bool finalize : {false, true}) {
        SCOPED_TRACE(finalize);
        const auto timeline = diarizer.processComplete(audio, std::nullopt, false, finalize, nullptr);
        const auto speaker = timeline->speakers().at(0);
        EXPECT_EQ(speaker->tentativeSegmentCount(), finalize ? 0 : 1);
        EXPECT_EQ(speaker->finalizedSegmentCount(), finalize ? 1 : 0);
        EXPECT_EQ(speaker->segmentCount(), 1);
    }
}

TEST_F(SortformerWholeRecordingTest, AFileIsReadAndConvertedFirst) {
    const auto turns = std::vector<td::Turn>{{0.4, 2.0, 1}, {2.5, 4.5, 2}};
    testing::TemporaryDirectory tmp("voxtil-sortformer-file");
    // Written at 44.1 kHz so that the file has to be resampled; the array run below gets the same
    // turns at 16 kHz.
    testing::writeWav16(tmp / "talk.wav", td::speakerAudio(5.0, turns, 44100.0), 44100.0);
    const auto fromFile = td::describe(*diarizer.processComplete(tmp / "talk.wav", false, true, nullptr));
    const auto fromArray = td::describe(
        *diarizer.processComplete(td::speakerAudio(5.0, turns), std::nullopt, false, true, nullptr));
    ASSERT_EQ(fromFile.speakers.size(), fromArray.speakers.size());
    for (const auto& [slot, speaker] : fromArray.speakers) {
        SCOPED_TRACE(slot);
        const auto& other = fromFile.speakers.at(slot);
        ASSERT_EQ(other.finalized.size(), speaker.finalized.size());
        for (std::size_t i = 0; i < speaker.finalized.size(); ++i) {
            EXPECT_NEAR(other.finalized[i].start, speaker.finalized[i].start, 1);
            EXPECT_NEAR(other.finalized[i].end, speaker.finalized[i].end, 1);
        }
    }
    EXPECT_THROW(diarizer.processComplete(tmp / "missing.wav", false, true, nullptr), std::exception);
}

TEST_F(SortformerWholeRecordingTest, ACancelledRunStopsBeforeTheNextChunk) {
    std::stop_source stop;
    int calls = 0;
    EXPECT_THROW(diarizer.processComplete(
                     td::speakerAudio(6.0, {{0.0, 6.0, 0}}), std::nullopt, false, true,
                     [&](std::int64_t, std::int64_t, std::int64_t chunks) {
                         ++calls;
                         // The stop is requested from inside the third callback, so chunk 3 is
                         // already complete and the token must be noticed before chunk 4. Calls
                         // therefore end at 3, and the FIFO holds 3 × 6 = 18 frames.
                         if (chunks == 3) stop.request_stop();
                     },
                     stop.get_token()),
                 platform::dispatch::CancellationError);
    EXPECT_EQ(calls, 3);
    // The chunks that ran are in the streaming memory; nothing reached the timeline.
    EXPECT_EQ(diarizer.state().fifoLength, 18);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
}

TEST_F(SortformerWholeRecordingTest, EnrollmentNamesTheSlotTheVoiceTakes) {
    const auto alice = enroll("Alice", 1);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->index(), 1);
    EXPECT_EQ(alice->name(), "Alice");
    const auto timeline = diarizer.timeline();
    EXPECT_EQ(namedSlots(*timeline),
              (std::vector<std::pair<std::int64_t, std::optional<std::string>>>{{1, "Alice"}}));
    // Enrollment audio feeds the streaming memory but must not count as session output: no
    // segments, no timeline frames and a processed count of zero.
    EXPECT_FALSE(timeline->hasSegments());
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    // 301 mel frames: five chunks with their right context, 30 frames in the FIFO.
    EXPECT_EQ(diarizer.state().fifoLength, 30);
    EXPECT_TRUE(
        logs.contains("INFO SortformerDiarizerPipeline: Enrolled speaker named 'Alice' with 48000 samples "
                      "(3.0s), spkcache=0, fifo=30"));

    // Another voice takes another slot; both names stay.
    ASSERT_TRUE(enroll("Erin", 2));
    EXPECT_EQ(namedSlots(*timeline),
              (std::vector<std::pair<std::int64_t, std::optional<std::string>>>{{1, "Alice"}, {2, "Erin"}}));

    // A complete run right after keeps them (and the memory), and finds Alice in her slot.
    const auto audio = td::speakerAudio(4.0, {{0.5, 3.5, 1}});
    // Nullopt lets the diarizer decide whether to keep enrolled speakers; straight after an
    // enrollment it keeps them.
    diarizer.processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
    EXPECT_EQ(namedSlots(*timeline),
              (std::vector<std::pair<std::int64_t, std::optional<std::string>>>{{1, "Alice"}, {2, "Erin"}}));
    EXPECT_EQ(timeline->speakers().at(1)->finalizedSegmentCount(), 1);

    // After streamed audio, a run without the choice starts fresh; so does one told not to keep.
    diarizer.addAudio(audio);
    diarizer.processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
    // Only names are checked: the run may create slots of its own for the voices it hears, and
    // these stay unnamed.
    for (const auto& [slot, name] : namedSlots(*timeline)) EXPECT_EQ(name, std::nullopt) << slot;
    // Enrolls again so there is a name to lose; this time the explicit false overrides the keeping
    // that nullopt gave right after an enrollment.
    ASSERT_TRUE(enroll("Alice", 1));
    diarizer.processComplete(audio, std::nullopt, false, true, nullptr);
    for (const auto& [slot, name] : namedSlots(*timeline)) EXPECT_EQ(name, std::nullopt) << slot;
}

TEST_F(SortformerWholeRecordingTest, AShortOrSilentClipEnrollsNoOne) {
    // Each case lists the pipeline's log lines in full and in order. 8000 samples (0.5 s) fall
    // short of 1.04 s. The 32,000 silent samples are long enough to run three chunks, hence
    // fifo=18. The empty unnamed clip reports missing speech, not missing length.
    struct Case {
        std::vector<float> audio;
        std::optional<std::string> name;
        std::vector<std::string> lines;
    };
    const std::string w = "WARN SortformerDiarizerPipeline: ";
    const Case cases[] = {
        {td::speakerAudio(0.5, {{0.0, 0.5, 0}}),
         "Bob",
         {w +
          "Failed to enroll speaker named 'Bob': not enough audio was provided. Please provide at least 1.04 "
          "seconds of speech."}},
        {std::vector<float>(32'000, 0.0f),
         "Carol",
         {w + "Failed to enroll speaker named 'Carol' because no speech detected",
          "INFO SortformerDiarizerPipeline: Enrolled speaker named 'Carol' with 32000 samples (2.0s), "
          "spkcache=0, "
          "fifo=18"}},
        {{}, std::nullopt, {w + "Failed to enroll speaker (no name) because no speech detected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        diarizer.reset();
        // Cleared after the reset, so that lines from it or from the previous case do not enter
        // the exact comparison below.
        logs.clear();
        EXPECT_FALSE(diarizer.enrollSpeaker(c.audio, std::nullopt, c.name, false));
        std::vector<std::string> lines;
        for (const auto& line : logs.lines())
            if (line.find("SortformerDiarizerPipeline") != std::string::npos) lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(diarizer.timeline()->speakers().empty());
        EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    }
}

TEST_F(SortformerWholeRecordingTest, ANamedSlotIsRenamedOnlyWithPermission) {
    ASSERT_TRUE(enroll("Alice", 1));
    logs.clear();
    EXPECT_FALSE(enroll("Dave", 1));
    EXPECT_TRUE(logs.contains(
        "WARN SortformerDiarizerPipeline: Failed to enroll speaker named 'Dave': diarizer matched "
        "existing speaker 'Alice' at index 1 and overwritingAssignedSpeakerName=false"));
    EXPECT_EQ(namedSlots(*diarizer.timeline()),
              (std::vector<std::pair<std::int64_t, std::optional<std::string>>>{{1, "Alice"}}));

    // The third argument permits overwriting. The index stays 1 and the list still has one entry:
    // the slot is renamed, not added to.
    const auto dave = enroll("Dave", 1, true);
    ASSERT_TRUE(dave);
    EXPECT_EQ(dave->index(), 1);
    EXPECT_TRUE(logs.contains(
        "WARN SortformerDiarizerPipeline: Newly-enrolled speaker named 'Dave' will overwrite the "
        "old one named Alice at index 1"));
    EXPECT_EQ(namedSlots(*diarizer.timeline()),
              (std::vector<std::pair<std::int64_t, std::optional<std::string>>>{{1, "Dave"}}));
}

TEST_F(SortformerWholeRecordingTest, EnrollingWhileTheTimelineHasSegmentsResetsIt) {
    // Streams 3 s in slot 0, so that the timeline has both segments and an unnamed slot before the
    // enrollment; its reset drops the first and keeps the second.
    diarizer.process(td::speakerAudio(3.0, {{0.0, 3.0, 0}}), std::nullopt);
    ASSERT_TRUE(diarizer.timeline()->hasSegments());
    ASSERT_TRUE(enroll("Alice", 1));
    EXPECT_TRUE(
        logs.contains("WARN SortformerDiarizerPipeline: Trying to enroll a speaker while timeline has "
                      "segments; timeline will be reset"));
    EXPECT_FALSE(diarizer.timeline()->hasSegments());
    // The slot the streamed voice created stays (without segments); the enrollment's own do not.
    EXPECT_EQ(
        namedSlots(*diarizer.timeline()),
        (std::vector<std::pair<std::int64_t, std::optional<std::string>>>{{0, std::nullopt}, {1, "Alice"}}));
}

TEST_F(SortformerWholeRecordingTest, AudioAfterAnEnrollmentThatFollowedTheSessionEndIsFinalized) {
    diarizer.process(td::speakerAudio(2.0, {{0.0, 2.0, 0}}), std::nullopt);
    // Ends the first session, so the enrollment has to open a new one. If the diarizer still
    // counted itself as finalized, the second finalizeSession would return nothing and the tail of
    // the new audio would stay tentative.
    diarizer.finalizeSession();
    ASSERT_TRUE(enroll("Alice", 1));
    const auto audio = td::speakerAudio(3.0, {{0.5, 2.5, 1}});
    diarizer.process(audio, std::nullopt);
    const auto end = diarizer.finalizeSession();
    ASSERT_TRUE(end.has_value()) << "the session after the enrollment was never finalized";
    const auto timeline = diarizer.timeline();
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    EXPECT_EQ(timeline->numFinalizedFrames(), diarizer.numFramesProcessed());
    ASSERT_EQ(timeline->speakers().count(1), 1u);
    // The single turn from 0.5 to 2.5 s uses Alice's voice, so it must give one segment in the
    // slot she was enrolled in.
    EXPECT_EQ(timeline->speakers().at(1)->name(), "Alice");
    EXPECT_EQ(timeline->speakers().at(1)->finalizedSegmentCount(), 1);
}

}  // namespace
}  // namespace aurelon
