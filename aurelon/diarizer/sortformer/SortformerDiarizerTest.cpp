/*
 * Runs the streaming diarizer end to end on a scripted model, with synthetic voices placed at
 * known times, so expected slots, segment times and frame counts can be worked out by hand. The
 * usual path feeds audio through addAudio or process, ends the session with finalizeSession, then
 * reads the shared timeline, a copy of the streaming memory and the captured log. The counts rest
 * on one arithmetic: a mel frame per 160 samples, 8 mel frames per encoder frame, 6 encoder frames
 * in a chunk's core and 7 in its right context. Several tests run the same audio twice, delivered
 * differently, and require matching results.
 */
#include "aurelon/diarizer/sortformer/SortformerDiarizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/diarizer/sortformer/SortformerError.h"
#include "aurelon/diarizer/sortformer/SortformerTestModels.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/SortformerAudio.h"
#include "testing/diarizer/TimelineState.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;
using sortformer_test::scriptedModels;

// Values per row of the FIFO, one row per encoder frame: column c of row r is at r * D + c.
constexpr std::int64_t D = 512;

// Segments of one slot as (start, end) seconds.
std::vector<std::pair<float, float>> segmentsOf(const DiarizerTimeline& timeline, std::int64_t slot) {
    std::vector<std::pair<float, float>> out;
    const auto speakers = timeline.speakers();
    const auto found = speakers.find(slot);
    // A slot the timeline does not list gives an empty result, so an expectation of no segments
    // holds whether the speaker is absent or present without segments.
    if (found == speakers.end()) return out;
    // Finalized segments come before tentative ones, so an expected list must name them in that
    // order.
    for (const auto& segment : found->second->finalizedSegments())
        out.emplace_back(segment.startTime(), segment.endTime());
    for (const auto& segment : found->second->tentativeSegments())
        out.emplace_back(segment.startTime(), segment.endTime());
    return out;
}

// The default tolerance is just over two encoder frames: one frame is 8 x 160 / 16,000 = 0.08 s,
// two are 0.16 s. Segment edges can only fall on the frame grid, so a closer match to the spoken
// times cannot be asked for.
void expectSegments(const DiarizerTimeline& timeline, std::int64_t slot,
                    const std::vector<std::pair<float, float>>& expected, float tolerance = 0.17f) {
    SCOPED_TRACE(testing::Message() << "slot " << slot);
    const auto actual = segmentsOf(timeline, slot);
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test goes
    // on with its later checks.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].first, expected[i].first, tolerance) << "segment " << i;
        EXPECT_NEAR(actual[i].second, expected[i].second, tolerance) << "segment " << i;
    }
}

// A conversation of three voices over 12 s: slot 0, a pause, slot 2, then slots 1 and 0 together.
std::vector<td::Turn> conversation() {
    return {{0.5, 3.0, 0}, {4.0, 7.0, 2}, {8.0, 10.0, 1}, {8.0, 10.0, 0}};
}

// Checks the whole script of conversation(), including that slot 3, which has no turn, stays
// empty. It needs a recording that covers all four turns, so the tests with shorter clips compare
// two runs instead.
void expectConversation(const DiarizerTimeline& timeline) {
    expectSegments(timeline, 0, {{0.5f, 3.0f}, {8.0f, 10.0f}});
    expectSegments(timeline, 1, {{8.0f, 10.0f}});
    expectSegments(timeline, 2, {{4.0f, 7.0f}});
    expectSegments(timeline, 3, {});
}

// Gives each test a freshly initialized diarizer of its own. The log capture is declared first, so
// it is constructed before the diarizer and destroyed after it.
class SortformerDiarizerTest : public ::testing::Test {
protected:
    testing::LogCapture logs;
    SortformerDiarizer diarizer;

    SortformerDiarizerTest() { diarizer.initialize(scriptedModels()); }
};

TEST_F(SortformerDiarizerTest, TheFirstChunkRunsOnceItsRightContextIsIn) {
    const auto audio = td::speakerAudio(2.0, {{0.0, 2.0, 3}});
    // Half a second: 49 mel frames, no chunk.
    EXPECT_FALSE(diarizer.process(std::span(audio).first(8000), std::nullopt).has_value());
    // 104 mel frames (a core and its right context) need 103 x 160 + 200 samples.
    EXPECT_FALSE(diarizer.process(std::span(audio).subspan(8000, 16679 - 8000), std::nullopt).has_value());
    // 8,000 + 8,679 samples are in, one short of the 16,680 that complete the 104th mel frame.
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    // The single sample that completes the right context is enough to release the chunk.
    const auto update = diarizer.process(std::span(audio).subspan(16679, 1), std::nullopt);
    ASSERT_TRUE(update.has_value());
    // The model reports 13 embedding frames for 104 mel frames: 0 left, 6 core, 7 right.
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
    // Only core frames count as processed; the 7 provisional ones will be computed again as part
    // of later chunks.
    EXPECT_EQ(diarizer.numFramesProcessed(), 6);
    const auto timeline = diarizer.timeline();
    EXPECT_EQ(timeline->numFinalizedFrames(), 6);
    EXPECT_EQ(timeline->numTentativeFrames(), 7);
    // The arguments are slot, then frame. Frame 5 is the last of the six final frames, and slot 3
    // is the only voice in the clip.
    EXPECT_GT(timeline->probability(3, 5), 0.99f);
    EXPECT_LT(timeline->probability(0, 5), 0.01f);
    const auto state = diarizer.state();
    // Only the core enters the FIFO. Had the right context gone in as well, the length would be 13
    // and those frames would enter a second time with the next chunk. The 48 further mel frames
    // needed for that chunk take 48 x 160 = 7,680 samples, so the piece below is again one short.
    EXPECT_EQ(state.fifoLength, 6);
    // The next chunk needs 48 more mel frames.
    EXPECT_FALSE(diarizer.process(std::span(audio).subspan(16680, 7679), std::nullopt).has_value());
}

TEST_F(SortformerDiarizerTest, TonesLandOnTheirSpeakersSlots) {
    // Pieces of 1,600 samples are 0.1 s long, far less than a chunk, so many of the calls below
    // only buffer.
    const auto audio = td::speakerAudio(12.0, conversation());
    for (std::size_t at = 0; at < audio.size(); at += 1600)
        diarizer.process(std::span(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)),
                         std::nullopt);
    // Before this call the stream has (192,000 - 200) / 160 + 1 = 1,199 mel frames, enough for 23
    // chunks (23 x 48 + 56 = 1,160) and so 138 final encoder frames. The session end pads the
    // signal to 1,201 mel frames and runs what is left without waiting for right context, which
    // adds the last 13.
    const auto last = diarizer.finalizeSession();
    ASSERT_TRUE(last.has_value());
    const auto timeline = diarizer.timeline();
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    // The timeline and the diarizer count frames separately; after the session end they must
    // agree.
    EXPECT_EQ(timeline->numFinalizedFrames(), diarizer.numFramesProcessed());
    // (192,000 + 112) / 160 + 1 = 1,201 mel frames: 151 encoder frames.
    EXPECT_EQ(diarizer.numFramesProcessed(), 151);
    expectConversation(*timeline);
}

TEST_F(SortformerDiarizerTest, RandomPiecesGiveTheTimelineOfOnePiece) {
    // The clip ends at 9.3 s, inside the last turns, so speech is still running when the session
    // ends.
    const auto audio = td::speakerAudio(9.3, conversation());
    diarizer.process(audio, std::nullopt);
    diarizer.finalizeSession();
    // The reference is taken before the trials, because each of them resets this same diarizer.
    const auto whole = td::describe(*diarizer.timeline());
    const auto wholePredictions = diarizer.timeline()->finalizedPredictions();

    // The fixed seed gives the same piece sizes on each run with a given standard library, so a
    // failure can be repeated.
    std::mt19937 random(54);
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        diarizer.reset();
        // Zero is a possible size: an empty piece must change nothing, and the loop then simply
        // draws again.
        std::uniform_int_distribution<std::size_t> size(0, 6000);
        for (std::size_t at = 0; at < audio.size();) {
            const std::size_t n = std::min(size(random), audio.size() - at);
            // Mixes the two ways of feeding within one session: buffering and processing as
            // separate calls, or both in one. An empty piece takes the first way, since 0 % 3 is
            // 0.
            if (n % 3 == 0) {
                diarizer.addAudio(std::span(audio).subspan(at, n));
                diarizer.process();
            } else {
                diarizer.process(std::span(audio).subspan(at, n), std::nullopt);
            }
            at += n;
        }
        diarizer.finalizeSession();
        const auto predictions = diarizer.timeline()->finalizedPredictions();
        ASSERT_EQ(predictions.size(), wholePredictions.size());
        for (std::size_t i = 0; i < predictions.size(); ++i)
            ASSERT_NEAR(predictions[i], wholePredictions[i], 1e-5f) << i;
        // The probabilities may differ by rounding, but the description of the timeline built from
        // them must be identical.
        EXPECT_EQ(td::describe(*diarizer.timeline()), whole);
    }
}

TEST_F(SortformerDiarizerTest, StreamingThenFinalizingMatchesTheWholeRecordingRun) {
    const auto audio = td::speakerAudio(7.77, conversation());
    for (std::size_t at = 0; at < audio.size(); at += 2500)
        diarizer.process(std::span(audio).subspan(at, std::min<std::size_t>(2500, audio.size() - at)),
                         std::nullopt);
    diarizer.finalizeSession();
    const auto streamed = diarizer.timeline()->finalizedPredictions();
    // state() returns a copy, so this survives the second run on the same diarizer.
    const auto streamedState = diarizer.state();

    // Passing false for keepingEnrolledSpeakers keeps nothing from before, and true finalizes at
    // the end, so this run covers the same ground as the stream above and its finalizeSession().
    diarizer.processComplete(audio, std::nullopt, false, true, nullptr);
    const auto whole = diarizer.timeline()->finalizedPredictions();
    ASSERT_EQ(streamed.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(streamed[i], whole[i], 1e-5f) << i;
    // The same chunks went through the same memory.
    const auto state = diarizer.state();
    EXPECT_EQ(state.fifoLength, streamedState.fifoLength);
    EXPECT_EQ(state.spkcacheLength, streamedState.spkcacheLength);
}

TEST_F(SortformerDiarizerTest, TheFinalPaddingIsSilenceAfterPreEmphasis) {
    // Ends on a loud tone: a plain zero padding would put a click into the last frames.
    const auto audio = td::speakerAudio(3.0137, {{0.2, 3.0137, 2}});
    diarizer.process(audio, std::nullopt);
    diarizer.finalizeSession();
    const auto state = diarizer.state();
    // The loop below reads the last three rows counted back from fifoLength; a shorter FIFO would
    // make the row index negative.
    ASSERT_GT(state.fifoLength, 8);

    // The centred analysis of the whole signal, averaged over each encoder frame's 8 mel frames.
    AudioMelSpectrogram mel;
    // The result has one row of 128 band values per mel frame, so band b of frame m is at m * 128
    // + b.
    const auto reference = mel.computeFlatTransposed(audio, 0.0f);
    const std::int64_t frames = reference.melLength;
    // Rounds up, since a partly filled last group of 8 mel frames still makes an encoder frame:
    // 303 mel frames give 38, the last of them built from 7.
    const std::int64_t encoderFrames = (frames + 7) / 8;
    ASSERT_EQ(diarizer.numFramesProcessed(), encoderFrames);
    // The FIFO holds the last fifoLength core frames; their embeddings carry each band's mean.
    for (std::int64_t back = 1; back <= 3; ++back) {
        // Session frames and FIFO rows start from different points, so both are counted from the
        // end: back = 1 pairs the session's last encoder frame with the FIFO's last row. These are
        // the frames that the end padding reaches.
        const std::int64_t frame = encoderFrames - back;
        const std::int64_t row = state.fifoLength - back;
        SCOPED_TRACE(frame);
        // A step of 7 samples 19 bands, from 0 to 126, across the whole spectrum.
        for (std::int64_t band = 0; band < 128; band += 7) {
            float sum = 0.0f;
            std::int64_t count = 0;
            for (std::int64_t m = frame * 8; m < std::min(frames, frame * 8 + 8); ++m, ++count)
                sum += reference.mel[static_cast<std::size_t>(m * 128 + band)];
            // A short last frame is averaged with the zeros that pad the model's input.
            const float expected = sum / 8.0f;
            // The band values start at column 4 of the embedding: band 7 of row 5 is at 5 x 512 +
            // 4 + 7 = 2,571.
            EXPECT_NEAR(state.fifo[static_cast<std::size_t>(row * D + 4 + band)], expected, 2e-3f)
                << "band " << band;
        }
    }
}

TEST_F(SortformerDiarizerTest, ALongAddAudioIsRunInOneProcessCall) {
    const auto audio = td::speakerAudio(5.0, {{1.0, 4.0, 1}});
    diarizer.addAudio(audio, 16000.0);
    // Nine chunks need 9 x 48 + 56 = 488 mel frames and a tenth would need 536, so one call drains
    // 9 x 6 = 54 final frames into a single update. Only the ninth chunk's right context remains
    // provisional, because each earlier one was replaced by the chunk after it.
    const auto update = diarizer.process();
    ASSERT_TRUE(update.has_value());
    // 499 mel frames: 9 chunks have their whole right context.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 54);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(diarizer.numFramesProcessed(), 54);
    // The 11 mel frames beyond those 488 are too few for another chunk, so a call without new
    // audio has nothing to report.
    EXPECT_FALSE(diarizer.process().has_value());
}

TEST_F(SortformerDiarizerTest, AudioAfterTheSessionEndIsDroppedWithOneWarning) {
    const auto audio = td::speakerAudio(2.0, {{0.0, 2.0, 0}});
    diarizer.process(audio, std::nullopt);
    ASSERT_TRUE(diarizer.finalizeSession().has_value());
    const auto after = td::describe(*diarizer.timeline());
    const auto frames = diarizer.numFramesProcessed();
    const std::string warning =
        "WARN SortformerDiarizerPipeline: Audio added after finalizeSession is ignored; call reset() to "
        "start a new "
        "session";
    // Offers audio six times through two entry points; they share one warning per session.
    for (int i = 0; i < 3; ++i) {
        diarizer.addAudio(audio, std::nullopt);
        EXPECT_FALSE(diarizer.process(audio, 16000.0).has_value());
    }
    EXPECT_EQ(logs.count(warning), 1u);
    // Ending a session twice is harmless: the second call has no frames to finalize and returns no
    // update.
    EXPECT_FALSE(diarizer.finalizeSession().has_value());
    EXPECT_EQ(td::describe(*diarizer.timeline()), after);
    EXPECT_EQ(diarizer.numFramesProcessed(), frames);

    // A new session takes audio again, and warns again after its own end.
    diarizer.reset();
    diarizer.process(audio, std::nullopt);
    diarizer.finalizeSession();
    // The same audio gives the same frame count, so nothing dropped after the first session leaked
    // into this one.
    EXPECT_EQ(diarizer.numFramesProcessed(), frames);
    diarizer.addAudio(audio);
    // The log is counted over the whole test, so this is one warning from each session.
    EXPECT_EQ(logs.count(warning), 2u);
}

TEST_F(SortformerDiarizerTest, FinalizingWithoutANewChunkMakesTheProvisionalFramesFinal) {
    // A complete run left unfinalized keeps provisional segments; the session end finalizes them.
    const auto audio = td::speakerAudio(3.0, {{1.0, 3.0, 2}});
    // The fourth argument leaves the run unfinalized. The voice lasts until the end of the clip,
    // so its segment is still open and tentative. The returned timeline is the diarizer's own
    // shared one, which is why the checks after finalizeSession() can read it through this
    // pointer.
    const auto timeline = diarizer.processComplete(audio, std::nullopt, std::nullopt, false, nullptr);
    ASSERT_EQ(timeline->speakers().count(2), 1u);
    EXPECT_EQ(timeline->speakers().at(2)->tentativeSegmentCount(), 1);
    const auto finalized = timeline->numFinalizedFrames();

    const auto update = diarizer.finalizeSession();
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    // Holds whether or not finalizeSession() returns an update: the final frames may grow only by
    // the number the update reports, and not at all without one.
    EXPECT_EQ(timeline->numFinalizedFrames(),
              finalized + (update ? update->chunkResult.finalizedFrameCount : 0));
    EXPECT_EQ(timeline->speakers().at(2)->tentativeSegmentCount(), 0);
    expectSegments(*timeline, 2, {{1.0f, 3.0f}});

    // Nothing streamed and nothing provisional: no update.
    diarizer.reset();
    EXPECT_FALSE(diarizer.finalizeSession().has_value());
}

TEST_F(SortformerDiarizerTest, TheTimelineHasTheModelsSpeakerCount) {
    auto config = DiarizerTimelineConfig::sortformerDefault();
    config.numSpeakers = 8;
    SortformerDiarizer eight(SortformerConfig::defaultConfig(), config);
    // The requested 8 is replaced by the model's 4, which keeps the timeline's slots in step with
    // the speaker columns of the predictions.
    EXPECT_EQ(eight.timeline()->speakerCapacity(), 4);
    EXPECT_EQ(eight.numSpeakers(), 4);
    EXPECT_EQ(eight.targetSampleRate(), 16000);
    // 16,000 samples per second / (160 x 8) samples per encoder frame = 12.5 frames per second.
    EXPECT_NEAR(*eight.modelFrameHz(), 12.5, 1e-5);
    // The rate, frame and speaker figures above are already known without a model; only
    // availability depends on loading one.
    EXPECT_FALSE(eight.isAvailable());
}

TEST_F(SortformerDiarizerTest, AModelOfAnotherGeometryIsRefused) {
    SortformerDiarizer other;
    // A model exported with the balanced FIFO.
    const auto& balanced = SortformerConfig::balancedV2_1();
    try {
        // The models object is given the diarizer's own configuration while the model inside was
        // made for another, so only a check against the model itself can catch the mismatch in
        // fifoLen, 40 against 188.
        other.initialize(SortformerModels(SortformerConfig::defaultConfig(),
                                          sortformer_test::scriptedModel(balanced), 0.0));
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
        EXPECT_EQ(
            std::string(error.what()),
            "Configuration error: Sortformer config mismatch \u2014 diarizer config does not match the "
            "loaded "
            "model. This produces incorrect and much slower diarization. diarizer(chunkLen=6, leftCtx=1, "
            "rightCtx=7, fifoLen=40, spkcacheLen=188) vs model(chunkLen=6, leftCtx=1, rightCtx=7, "
            "fifoLen=188, spkcacheLen=188). Construct SortformerDiarizer with the SortformerConfig matching "
            "the model variant.");
    }
    // The refused model must not have been installed.
    EXPECT_FALSE(other.isAvailable());

    // The matching configuration, and a model that names no geometry, are taken.
    SortformerDiarizer matching(balanced);
    matching.initialize(scriptedModels(balanced));
    EXPECT_TRUE(matching.isAvailable());
    testing::TemporaryDirectory tmp("voxtil-sortformer-nometa");
    td::StreamingBundleOptions options;
    // Without metadata there is no geometry to compare, so the check lets the model through. It is
    // loaded into the diarizer that has just refused another one, which shows that a refusal does
    // not block a later initialize().
    options.metadata = false;
    td::writeStreamingBundle(tmp / "Bare.mlmodelc", options);
    other.initialize(tmp / "Bare.mlmodelc", platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(other.isAvailable());
    EXPECT_TRUE(logs.contains(
        "INFO SortformerDiarizerPipeline: Initializing Sortformer diarizer (combined pipeline mode)"));
    EXPECT_TRUE(logs.contains("INFO SortformerDiarizerPipeline: Sortformer initialized in "));
    EXPECT_TRUE(
        logs.contains("INFO SortformerDiarizerPipeline: Sortformer initialized with pre-loaded models"));
}

TEST_F(SortformerDiarizerTest, OperationsThatRunTheModelNeedIt) {
    SortformerDiarizer bare;
    const auto audio = td::speakerAudio(2.0, {{0.0, 2.0, 0}});
    const std::string text = "Sortformer diarizer not initialized. Call initialize() first.";
    // Audio is buffered all the same.
    bare.addAudio(audio);
    // Expects a call to throw notInitialized with the exact text. ADD_FAILURE is reached only when
    // the call returns normally.
    const auto expectUninitialized = [&](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), SortformerError::Kind::notInitialized);
            EXPECT_EQ(std::string(error.what()), text);
        }
    };
    expectUninitialized([&] { bare.process(); });
    expectUninitialized([&] { bare.process(audio, std::nullopt); });
    expectUninitialized([&] { bare.finalizeSession(); });
    expectUninitialized([&] { bare.processComplete(audio, std::nullopt, std::nullopt, true, nullptr); });
    expectUninitialized([&] { bare.enrollSpeaker(audio, std::nullopt, "A", false); });

    // Once loaded, the buffered audio is gone with the old session; cleanup() unloads again.
    bare.initialize(scriptedModels());
    // The 2 s buffered above are 32,000 samples, well past the 16,680 a first chunk needs, so an
    // absent update proves that initialize() discarded them.
    EXPECT_FALSE(bare.process().has_value());
    bare.cleanup();
    EXPECT_FALSE(bare.isAvailable());
    // cleanup() releases the streaming memory along with the models.
    EXPECT_TRUE(bare.state().meanSilenceEmbedding.empty());
    expectUninitialized([&] { bare.finalizeSession(); });
    EXPECT_TRUE(logs.contains("INFO SortformerDiarizerPipeline: Sortformer resources cleaned up"));
}

TEST_F(SortformerDiarizerTest, BadSourceRatesAreInvalidAudio) {
    const auto audio = td::speakerAudio(1.0, {{0.0, 1.0, 0}});
    // NaN needs a case of its own: comparisons such as rate <= 0 are false for it, so a plain
    // range test would let it pass. Infinity passes a test for a positive value.
    for (const double rate :
         {0.0, -16000.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(rate);
        const auto expectInvalid = [&](auto&& call) {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const SortformerError& error) {
                EXPECT_EQ(std::string(error.what()), "Invalid audio data provided.");
            }
        };
        expectInvalid([&] { diarizer.addAudio(audio, rate); });
        expectInvalid([&] { diarizer.process(audio, rate); });
        expectInvalid([&] { diarizer.processComplete(audio, rate, std::nullopt, true, nullptr); });
        expectInvalid([&] { diarizer.enrollSpeaker(audio, rate, "A", false); });
    }
    // Sixteen refused calls, four per rate, must have left no trace in the session.
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
}

TEST_F(SortformerDiarizerTest, OtherRatesAreConvertedOnEntry) {
    const auto audio = td::speakerAudio(12.0, conversation(), 44100.0);
    // 4,410 samples at 44,100 Hz are 0.1 s, or 1,600 samples at the model's rate. The expected
    // times are in seconds, so the same check serves as for audio that needs no conversion.
    for (std::size_t at = 0; at < audio.size(); at += 4410)
        diarizer.process(std::span(audio).subspan(at, std::min<std::size_t>(4410, audio.size() - at)),
                         44100.0);
    diarizer.finalizeSession();
    expectConversation(*diarizer.timeline());
}

TEST_F(SortformerDiarizerTest, ACancelledProcessLosesNoAudio) {
    const auto audio = td::speakerAudio(4.0, {{0.5, 3.5, 1}});
    diarizer.addAudio(audio);
    std::stop_source stop;
    // Stop is requested before the call, so it throws before its first chunk.
    stop.request_stop();
    EXPECT_THROW(diarizer.process(stop.get_token()), platform::dispatch::CancellationError);
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    // Runs without a token and without new audio. The frames it reports can only come from what
    // was buffered before the cancelled call: 7 x 48 + 56 = 392 of the 399 mel frames, giving 7 x
    // 6 = 42.
    const auto update = diarizer.process();
    ASSERT_TRUE(update.has_value());
    // (64,000 - 200) / 160 + 1 = 399 mel frames: 7 chunks with their right context.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 42);
}

TEST_F(SortformerDiarizerTest, ASampleThatIsNotANumberIsRefusedAndLeavesTheStreamAsItWas) {
    const auto audio = td::speakerAudio(12.0, conversation());
    // Five seconds give 499 mel frames, of which nine chunk cores use 432. The stream is therefore
    // interrupted with frames still waiting, and a refused piece would have buffered data to
    // disturb.
    const auto first = std::span(audio).first(5 * 16000);
    const auto rest = std::span(audio).subspan(5 * 16000);
    // The reference run uses the same split into first and rest, with no bad piece in between.
    SortformerDiarizer clean;
    clean.initialize(scriptedModels());
    clean.process(first, std::nullopt);
    clean.process(rest, std::nullopt);
    clean.finalizeSession();
    const auto expected = td::describe(*clean.timeline());

    using Call = std::function<void(SortformerDiarizer&, std::span<const float>, std::optional<double>)>;
    // Covers the entry points that take samples. The second entry ignores the rate and hands the
    // piece over as if it were at the model's rate.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"addAudio", [](auto& d, auto piece, auto rate) { d.addAudio(piece, rate); }},
        {"addAudio at the model rate", [](auto& d, auto piece, auto) { d.addAudio(piece); }},
        {"process", [](auto& d, auto piece, auto rate) { d.process(piece, rate); }},
        {"processComplete",
         [](auto& d, auto piece, auto rate) { d.processComplete(piece, rate, std::nullopt, true, nullptr); }},
        {"enrollSpeaker", [](auto& d, auto piece, auto rate) { d.enrollSpeaker(piece, rate, "Ada", true); }},
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Each value at the model rate, at the same rate given explicitly, and at a rate resampled first.
    const std::pair<float, std::optional<double>> pieces[] = {
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt}, {inf, 16000.0}, {-inf, 48000.0}};
    for (const auto& [name, call] : calls)
        for (const auto& [bad, rate] : pieces) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(bad) + " at " +
                         (rate ? std::to_string(*rate) : "the model rate"));
            // Each pairing of a call with a bad value gets a new diarizer already in mid-session,
            // so no pairing can affect the next.
            SortformerDiarizer streamed;
            streamed.initialize(scriptedModels());
            streamed.process(first, std::nullopt);
            const auto timelineBefore = td::describe(*streamed.timeline());
            const auto stateBefore = streamed.state();
            const auto framesBefore = streamed.numFramesProcessed();
            // Two seconds, so that the piece alone would run chunks of its own.
            auto piece = td::speakerAudio(2.0, {{0.2, 1.8, 3}}, rate.value_or(16000.0));
            // The bad sample sits in the middle, a full second in, so code that consumed samples
            // up to it before refusing would be caught by the checks below.
            piece[piece.size() / 2] = bad;
            try {
                call(streamed, piece, rate);
                ADD_FAILURE() << "no error";
            } catch (const AudioConverterError& error) {
                EXPECT_EQ(error.kind(), AudioConverterError::Kind::conversionFailed);
                EXPECT_STREQ(error.what(),
                             "Audio conversion failed: The audio holds a sample that is not a finite "
                             "number (NaN or infinity)");
            }
            // processComplete and enrollSpeaker would otherwise change the running session, so for
            // them these checks also show that the samples are examined before that begins.
            EXPECT_EQ(td::describe(*streamed.timeline()), timelineBefore);
            EXPECT_TRUE(streamed.state() == stateBefore);
            EXPECT_EQ(streamed.numFramesProcessed(), framesBefore);
            // The stream goes on as though the refused piece had never been offered.
            streamed.process(rest, std::nullopt);
            // The checks above cannot see audio that is buffered but not yet processed. Finishing
            // the stream can: leftover samples from the refused piece would shift the later frames
            // and change the description.
            streamed.finalizeSession();
            EXPECT_EQ(td::describe(*streamed.timeline()), expected);
        }
}

TEST_F(SortformerDiarizerTest, AModelErrorMidCallStillHandsTheChunksAlreadyRunToTheTimeline) {
    const auto config = SortformerConfig::defaultConfig();
    auto options = td::streamingOptionsFor(config);
    // Each chunk moves its 6 core frames into the FIFO: the fourth chunk fails.
    options.failAtFifoLength = 18;
    const testing::TemporaryDirectory tmp("voxtil-sortformer-failing");
    td::writeStreamingBundle(tmp / "Failing.mlmodelc", options);
    const auto failingModel = platform::coreml::MLModel::load(tmp / "Failing.mlmodelc");

    // Four seconds: 399 mel frames, seven chunks with their right context.
    const auto audio = td::speakerAudio(4.0, {{0.2, 1.5, 1}, {1.0, 3.8, 2}});
    // The fixture's diarizer runs the same audio without a failure; its 42 final frames are the
    // reference.
    diarizer.addAudio(audio);
    diarizer.process();
    const auto clean = diarizer.timeline()->finalizedPredictions();

    using Call = std::function<void(SortformerDiarizer&)>;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"process", [](auto& d) { d.process(); }},
        {"finalizeSession", [](auto& d) { d.finalizeSession(); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        SortformerDiarizer failing;
        failing.initialize(SortformerModels(config, failingModel, 0.0));
        failing.addAudio(audio);
        // The error still reaches the caller, even though the chunks before it are kept.
        EXPECT_THROW(call(failing), platform::coreml::MLModelError);
        // Three chunks ran and moved the streaming memory on: their frames are on the timeline, where
        // the next ones will follow them.
        EXPECT_EQ(failing.state().fifoLength, 18);
        // Must equal the FIFO length above. If the memory had moved on without the timeline, later
        // frames would be placed 18 frames too early.
        EXPECT_EQ(failing.numFramesProcessed(), 18);
        const auto finalized = failing.timeline()->finalizedPredictions();
        ASSERT_EQ(finalized.size(), 18u * 4);
        // Compares 18 x 4 = 72 values with the start of the reference, which holds 42 x 4 = 168.
        // Equality is exact because the same chunks went through the same steps.
        EXPECT_TRUE(std::equal(finalized.begin(), finalized.end(), clean.begin()));
        // The third chunk's right context stays provisional.
        EXPECT_EQ(failing.timeline()->tentativePredictions().size(), 7u * 4);
    }
}

TEST_F(SortformerDiarizerTest, PiecesAtAnotherRateAddUpToOneConversionOfTheWhole) {
    const auto audio = td::speakerAudio(3.0, {{0.3, 1.4, 0}, {1.6, 2.8, 2}}, 48000.0);
    // The reference is a single piece, but it takes the same streaming converter as the small
    // ones, including the tail that finalizeSession() delivers.
    diarizer.addAudio(audio, 48000.0);
    diarizer.finalizeSession();
    const auto whole = diarizer.timeline()->finalizedPredictions();
    // 144,000 samples at 48 kHz become 48,000, which give (48,000 + 112) / 160 + 1 = 301 mel
    // frames and, rounded up, 38 encoder frames. Losing the converter's tail or rounding each
    // piece could change this count.
    ASSERT_EQ(diarizer.numFramesProcessed(), 38);
    // Feeds the same audio in pieces of the given size to a new diarizer. No chunk runs until
    // finalizeSession(), so the runs differ only in how the audio was converted and buffered.
    const auto check = [&](std::size_t frames) {
        SortformerDiarizer pieces;
        pieces.initialize(scriptedModels());
        for (std::size_t at = 0; at < audio.size(); at += frames)
            pieces.addAudio(std::span(audio).subspan(at, std::min(frames, audio.size() - at)), 48000.0);
        pieces.finalizeSession();
        EXPECT_EQ(pieces.numFramesProcessed(), diarizer.numFramesProcessed());
        const auto got = pieces.timeline()->finalizedPredictions();
        ASSERT_EQ(got.size(), whole.size());
        // Keeps only the largest difference, so a mismatch is reported once and not for each of
        // the 38 x 4 values.
        float worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - whole[i]));
        EXPECT_LT(worst, 1e-3f);
    };
    // None of these sizes is a multiple of 3, so no full piece maps to a whole number of model
    // samples: 160 become 53.3, and a single one a third of a sample. Converting each piece on its
    // own would have to round every time.
    for (const std::size_t frames : {1, 7, 160, 1000}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << frames << " frames");
        check(frames);
    }
}

}  // namespace
}  // namespace aurelon
