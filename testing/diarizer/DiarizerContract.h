#pragma once

// The contract every streaming Diarizer keeps, as a typed test suite. An implementation's tests
// instantiate it with a rig type, inside this namespace:
//
//   namespace testing::diarizer {
//   INSTANTIATE_TYPED_TEST_SUITE_P(Sortformer, DiarizerContractTest, ::testing::Types<SortformerRig>);
//   }
//
// The rig is default-constructed for every test and satisfies DiarizerRig:
//   aurelon::Diarizer& diarizer();            a diarizer with its models loaded, at the start of a
//                                             stream, reporting into its timeline
//   std::vector<float> shorterThanAChunk();   non-empty audio at targetSampleRate that is less than
//                                             one chunk: process() yields no output frame from it
//   std::vector<float> speech();              audio at targetSampleRate, several chunks long, in
//                                             which the model detects speakers
//   std::vector<float> enrollmentClip();      audio of one speaker that enrollSpeaker assigns a slot
// The checks below are also usable on their own. Header-only.

#include <concepts>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/timeline/Diarizer.h"
#include "testing/diarizer/TimelineState.h"

namespace testing::diarizer {

template <class Rig>
concept DiarizerRig = std::default_initializable<Rig> && requires(Rig& rig) {
    { rig.diarizer() } -> std::convertible_to<aurelon::Diarizer&>;
    { rig.shorterThanAChunk() } -> std::convertible_to<std::vector<float>>;
    { rig.speech() } -> std::convertible_to<std::vector<float>>;
    { rig.enrollmentClip() } -> std::convertible_to<std::vector<float>>;
};

// process() with less than one chunk of buffered audio returns none and changes nothing.
template <DiarizerRig Rig>
void expectProcessBelowOneChunkChangesNothing(Rig& rig) {
    aurelon::Diarizer& diarizer = rig.diarizer();
    const auto timeline = diarizer.timeline();
    ASSERT_TRUE(timeline);
    const auto before = describe(*timeline);
    const auto framesBefore = diarizer.numFramesProcessed();
    const std::vector<float> audio = rig.shorterThanAChunk();
    ASSERT_FALSE(audio.empty()) << "the rig's short audio must hold samples";

    diarizer.addAudio({}, std::nullopt);
    EXPECT_FALSE(diarizer.process().has_value()) << "an empty addAudio produced output";
    EXPECT_FALSE(diarizer.process(audio, std::nullopt).has_value());
    EXPECT_FALSE(diarizer.process().has_value());
    EXPECT_EQ(diarizer.timeline(), timeline) << "the diarizer replaced its timeline";
    EXPECT_EQ(describe(*timeline), before);
    EXPECT_EQ(diarizer.numFramesProcessed(), framesBefore);
}

// finalizeSession() finalizes the timeline; a second call returns none and changes nothing.
template <DiarizerRig Rig>
void expectSecondFinalizeSessionReturnsNone(Rig& rig) {
    aurelon::Diarizer& diarizer = rig.diarizer();
    const auto timeline = diarizer.timeline();
    diarizer.process(rig.speech(), std::nullopt);
    diarizer.finalizeSession();
    EXPECT_GT(timeline->numFrames(), 0) << "the rig's speech produced no output frame";
    EXPECT_EQ(timeline->numTentativeFrames(), 0) << "finalizeSession left provisional frames";
    for (const auto& [slot, speaker] : timeline->speakers())
        EXPECT_EQ(speaker->tentativeSegmentCount(), 0) << "slot " << slot << " kept provisional segments";
    const auto after = describe(*timeline);

    EXPECT_FALSE(diarizer.finalizeSession().has_value());
    EXPECT_EQ(describe(*diarizer.timeline()), after);
}

// reset() returns to the start of a stream: no frames, no speakers, the same availability, and the
// same audio then gives the same timeline as the first time.
template <DiarizerRig Rig>
void expectResetStartsANewStream(Rig& rig) {
    aurelon::Diarizer& diarizer = rig.diarizer();
    const auto timeline = diarizer.timeline();
    const bool available = diarizer.isAvailable();
    const std::vector<float> speech = rig.speech();
    diarizer.process(speech, std::nullopt);
    ASSERT_GT(diarizer.numFramesProcessed(), 0) << "the rig's speech produced no output frame";
    const auto firstStream = describe(*timeline);
    const auto firstCount = diarizer.numFramesProcessed();

    diarizer.reset();
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    EXPECT_TRUE(diarizer.timeline()->speakers().empty()) << "reset() kept speakers";
    EXPECT_EQ(diarizer.isAvailable(), available);

    diarizer.process(speech, std::nullopt);
    EXPECT_EQ(diarizer.numFramesProcessed(), firstCount);
    EXPECT_EQ(describe(*diarizer.timeline()), firstStream);
}

// An enrolled speaker keeps its name on its slot through processComplete(keepingEnrolledSpeakers:
// true); processComplete reports its progress chunk by chunk and returns the diarizer's timeline.
template <DiarizerRig Rig>
void expectEnrolledNamesSurviveACompleteRun(Rig& rig) {
    aurelon::Diarizer& diarizer = rig.diarizer();
    const auto speaker = diarizer.enrollSpeaker(rig.enrollmentClip(), std::nullopt, "Enrolled", false);
    ASSERT_TRUE(speaker) << "the rig's enrollment clip was assigned no slot";
    const auto slot = speaker->index();
    EXPECT_EQ(speaker->name(), "Enrolled");
    ASSERT_EQ(diarizer.timeline()->speakers().count(slot), 1u);

    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> progress;
    const std::vector<float> speech = rig.speech();
    const auto returned =
        diarizer.processComplete(speech, std::nullopt, true, true,
                                 [&](std::int64_t processed, std::int64_t total, std::int64_t chunks) {
                                     progress.emplace_back(processed, total, chunks);
                                 });
    EXPECT_EQ(returned, diarizer.timeline()) << "processComplete returned another timeline";
    ASSERT_TRUE(returned);
    const auto speakers = returned->speakers();
    ASSERT_EQ(speakers.count(slot), 1u) << "the enrolled slot lost its speaker";
    EXPECT_EQ(speakers.at(slot)->name(), "Enrolled");
    EXPECT_GT(returned->numFrames(), 0);
    EXPECT_EQ(returned->numTentativeFrames(), 0) << "finalizeOnCompletion left provisional frames";

    ASSERT_FALSE(progress.empty()) << "no progress was reported";
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const auto [processed, total, chunks] = progress[i];
        EXPECT_EQ(chunks, static_cast<std::int64_t>(i + 1));
        EXPECT_LE(processed, total);
        EXPECT_EQ(total, std::get<1>(progress.front()));
        if (i > 0) {
            EXPECT_GE(processed, std::get<0>(progress[i - 1]));
        }
    }
}

// processComplete(keepingEnrolledSpeakers: false) starts without the enrolled speakers.
template <DiarizerRig Rig>
void expectACompleteRunWithoutKeepingDropsEnrolledNames(Rig& rig) {
    aurelon::Diarizer& diarizer = rig.diarizer();
    ASSERT_TRUE(diarizer.enrollSpeaker(rig.enrollmentClip(), std::nullopt, "Dropped", false));
    const auto returned = diarizer.processComplete(rig.speech(), std::nullopt, false, true, nullptr);
    ASSERT_TRUE(returned);
    for (const auto& [slot, speaker] : returned->speakers())
        EXPECT_NE(speaker->name(), "Dropped") << "slot " << slot;
}

// The rates and capacity are known once models are loaded; cleanup() makes the diarizer unavailable.
template <DiarizerRig Rig>
void expectCapacityMatchesTheTimelineUntilCleanup(Rig& rig) {
    aurelon::Diarizer& diarizer = rig.diarizer();
    ASSERT_TRUE(diarizer.isAvailable());
    ASSERT_TRUE(diarizer.numSpeakers().has_value());
    EXPECT_EQ(*diarizer.numSpeakers(), diarizer.timeline()->speakerCapacity());
    ASSERT_TRUE(diarizer.targetSampleRate().has_value());
    EXPECT_GT(*diarizer.targetSampleRate(), 0);
    ASSERT_TRUE(diarizer.modelFrameHz().has_value());
    EXPECT_GT(*diarizer.modelFrameHz(), 0);
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
}

template <class Rig>
class DiarizerContractTest : public ::testing::Test {
protected:
    Rig rig;
};

TYPED_TEST_SUITE_P(DiarizerContractTest);

TYPED_TEST_P(DiarizerContractTest, ProcessBelowOneChunkReturnsNoneAndChangesNothing) {
    expectProcessBelowOneChunkChangesNothing(this->rig);
}
TYPED_TEST_P(DiarizerContractTest, SecondFinalizeSessionReturnsNone) {
    expectSecondFinalizeSessionReturnsNone(this->rig);
}
TYPED_TEST_P(DiarizerContractTest, ResetStartsANewStreamAndKeepsAvailability) {
    expectResetStartsANewStream(this->rig);
}
TYPED_TEST_P(DiarizerContractTest, EnrolledNamesSurviveACompleteRunThatKeepsThem) {
    expectEnrolledNamesSurviveACompleteRun(this->rig);
}
TYPED_TEST_P(DiarizerContractTest, ACompleteRunThatDoesNotKeepSpeakersDropsEnrolledNames) {
    expectACompleteRunWithoutKeepingDropsEnrolledNames(this->rig);
}
TYPED_TEST_P(DiarizerContractTest, CapacityMatchesTheTimelineUntilCleanup) {
    expectCapacityMatchesTheTimelineUntilCleanup(this->rig);
}

REGISTER_TYPED_TEST_SUITE_P(DiarizerContractTest, ProcessBelowOneChunkReturnsNoneAndChangesNothing,
                            SecondFinalizeSessionReturnsNone, ResetStartsANewStreamAndKeepsAvailability,
                            EnrolledNamesSurviveACompleteRunThatKeepsThem,
                            ACompleteRunThatDoesNotKeepSpeakersDropsEnrolledNames,
                            CapacityMatchesTheTimelineUntilCleanup);

}  // namespace testing::diarizer
