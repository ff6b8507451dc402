/*
 * Drives the diarizer on synthetic speakers, with model folders that are written to a temporary
 * directory and loaded for the CPU. The checks cover probabilities, segments, profile counts and
 * the streaming memory. A whole-recording run is the yardstick for streamed and masked runs, and a
 * stream on a sound model is the yardstick for one that recovers from failed steps. The expected
 * counts follow from one mel frame per 160 samples and, in the low configuration, cores of 72 mel
 * frames that wait for 32 frames of right context.
 */
#include "aurelon/diarizer/nemotron3/Nemotron3Diarizer.h"

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <vector>

#include "aurelon/diarizer/nemotron3/Nemotron3Error.h"
#include "aurelon/shared/AudioConverter.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/Nemotron3Hub.h"
#include "testing/diarizer/SortformerAudio.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;
using platform::coreml::MLComputeUnits;

// Speaker slots per frame, and so the stride of the frame-major probabilities.
constexpr std::int64_t S = 8;

// Writes a model folder that fits `config` and loads it. Geometry and split are overwritten from
// `config`, so a caller's options matter only for the rest, such as failsOnShortChunks. Two sets
// in one test need separate folders, because each call writes into the folder it is given.
Nemotron3Models loadSet(const fs::path& folder, const Nemotron3Config& config,
                        td::Nemotron3BundleOptions options = {}) {
    options.geometry = td::geometryOf(config);
    options.split = config.splitGraph;
    td::writeNemotron3Folder(folder, config, options);
    return Nemotron3Models::load(config, folder, MLComputeUnits::cpuOnly);
}

// 4 s: slot 2 talks from 0.32 to 1.60 s, slot 5 from 2.40 to 3.52 s.
std::vector<float> twoSpeakers() {
    return td::speakerAudio(4.0, {{0.32, 1.60, 2}, {2.40, 3.52, 5}});
}

// Frame 50, slot 7 is element 50 * 8 + 7 = 407. There is no bounds check, so tests assert the size
// before they index.
float at(const std::vector<float>& probabilities, std::int64_t frame, std::int64_t slot) {
    return probabilities[static_cast<std::size_t>(frame * S + slot)];
}

class Nemotron3DiarizerTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so no test sees the model files of another.
    testing::TemporaryDirectory tmp{"voxtil-nemotron3-diarizer"};
    const Nemotron3Config& low = Nemotron3Config::low();
};

TEST_F(Nemotron3DiarizerTest, ToneSpeakersLandInTheirSlotsAtTheirFrames) {
    Nemotron3Diarizer diarizer(low, loadSet(tmp.path(), low));
    const auto result = diarizer.processComplete(twoSpeakers());
    EXPECT_EQ(result.frameCount, 401);  // (64,000 + 112) / 160 + 1 mel frames
    ASSERT_EQ(result.probabilities.size(), 401u * 8u);
    for (std::int64_t f = 0; f < 401; ++f) {
        const double t = static_cast<double>(f) * 0.01;
        // The checks keep 0.1 s away from each edge of speech: slot 2 talks from 0.32 to 1.60 s
        // and must be active from 0.42 to 1.50 s. In between, the talking slots may go either way,
        // since activity is decided on encoder frames of 8 mel frames, or 80 ms.
        const bool first = t >= 0.42 && t < 1.50, second = t >= 2.50 && t < 3.42;
        const bool quiet = t < 0.22 || (t >= 1.70 && t < 2.30) || t >= 3.62;
        for (std::int64_t s = 0; s < S; ++s) {
            const float p = at(result.probabilities, f, s);
            if ((s == 2 && first) || (s == 5 && second)) {
                // A plain loop index says little on failure, so the frame and slot are printed.
                ASSERT_GT(p, 0.5f) << f << " " << s;
            } else if ((s != 2 && s != 5) || quiet) {
                ASSERT_LT(p, 0.5f) << f << " " << s;
            }
        }
    }
    // The threshold is 0.5, a frame lasts 0.01 s and runs under 0.1 s are dropped, so a stray
    // short run would not add a third segment.
    const auto segments =
        Nemotron3Diarizer::segments(result.probabilities, result.frameCount, S, 0.5f, 0.01f, 0.1f);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].speakerIndex, 2);
    // The tolerance of 0.09 s is just over one 80 ms encoder frame.
    EXPECT_NEAR(segments[0].startSeconds, 0.32, 0.09);
    EXPECT_NEAR(segments[0].endSeconds, 1.60, 0.09);
    EXPECT_EQ(segments[1].speakerIndex, 5);
    EXPECT_NEAR(segments[1].startSeconds, 2.40, 0.09);
    EXPECT_NEAR(segments[1].endSeconds, 3.52, 0.09);

    const auto& profile = diarizer.lastProfile();
    // 401 / 72 gives five full cores (360 frames) and a sixth of 41.
    EXPECT_EQ(profile.chunkCount, 6);  // cores of 72 mel frames over 401
    EXPECT_EQ(profile.skippedChunks, 0);
    EXPECT_GT(profile.totalSeconds, 0.0);
    // Mel and inference times are separate parts of the run, so their sum cannot exceed the total.
    EXPECT_GE(profile.totalSeconds, profile.melSeconds + profile.inferenceSeconds);
    // The streaming memory holds what the recording left: 5 cores of 9 encoder frames and the last
    // one's ceil(41 / 8).
    EXPECT_EQ(diarizer.state().fifoLength, 5 * 9 + 6);
    // A whole recording does not close the stream; only finishStream() does.
    EXPECT_FALSE(diarizer.streamFinished());
}

TEST_F(Nemotron3DiarizerTest, StreamingGivesTheWholeRecordingsFrames) {
    const auto audio = twoSpeakers();
    auto models = loadSet(tmp.path(), low);
    Nemotron3Diarizer whole(low, models);
    const auto expected = whole.processComplete(audio);

    Nemotron3Diarizer stream(low, models);
    std::vector<float> streamed;
    // Pieces of 1,000 samples are no multiple of the 160-sample hop, so mel frames straddle the
    // pieces and the front end has to carry audio over from one append to the next.
    for (std::size_t start = 0; start < audio.size(); start += 1'000) {
        stream.appendAudio(
            std::span(audio).subspan(start, std::min<std::size_t>(1'000, audio.size() - start)));
        for (const auto& chunk : stream.processBufferedAudio()) {
            // Before the finish only full cores come out; a shortened one needs the final call.
            EXPECT_EQ(chunk.frameCount, 72);
            streamed.insert(streamed.end(), chunk.probabilities.begin(), chunk.probabilities.end());
        }
        // Results cannot run ahead of the mel frames they were computed from.
        EXPECT_LE(stream.streamedFrameCount(), stream.frontend().melFramesComputed());
    }
    for (const auto& chunk : stream.finishStream())
        streamed.insert(streamed.end(), chunk.probabilities.begin(), chunk.probabilities.end());
    EXPECT_EQ(stream.streamedFrameCount(), 401);
    // After the finish no computed mel frame is left without a result: 5 * 72 + 41 = 401.
    EXPECT_EQ(stream.streamedFrameCount(), stream.frontend().melFramesComputed());
    ASSERT_EQ(streamed.size(), expected.probabilities.size());
    for (std::size_t i = 0; i < streamed.size(); ++i)
        ASSERT_NEAR(streamed[i], expected.probabilities[i], 1e-3) << i;

    // A second finish is harmless: it returns nothing and leaves the frame count alone.
    EXPECT_TRUE(stream.finishStream().empty());
    EXPECT_EQ(stream.streamedFrameCount(), 401);
    try {
        stream.appendAudio(audio);
        // FAIL() records a failure and returns instead of throwing, so the catch below cannot
        // swallow it.
        FAIL() << "audio accepted after the stream finished";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.kind(), Nemotron3Error::Kind::invalidState);
    }
    stream.reset();
    EXPECT_EQ(stream.streamedFrameCount(), 0);
    stream.appendAudio(audio);
    // Without a finish, 64,000 samples give (64,000 - 256) / 160 + 1 = 399 mel frames. The fifth
    // chunk needs 288 + 72 + 32 = 392 of them and the sixth 464, so exactly five are released. A
    // counter that survived reset() would change that.
    EXPECT_EQ(stream.processBufferedAudio().size(), 5u);
}

TEST_F(Nemotron3DiarizerTest, ASampleThatIsNotANumberIsRefusedAndLeavesTheStreamAsItWas) {
    const auto audio = twoSpeakers();
    auto models = loadSet(tmp.path(), low);
    Nemotron3Diarizer clean(low, models);
    const auto expected = clean.processComplete(audio);

    const float inf = std::numeric_limits<float>::infinity();
    // NaN and both infinities are tried, since a check for one of them need not catch the others.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
        SCOPED_TRACE(bad);
        auto spoiled = audio;
        // Sample 1,600 lies inside the first 16,000, so the same spoiled copy serves the whole
        // recording and the streamed piece.
        spoiled[1'600] = bad;
        // Passes only when the call throws conversionFailed. An exception of another type escapes
        // the lambda and fails the test.
        const auto expectRefused = [](auto&& call) {
            try {
                call();
                ADD_FAILURE() << "accepted";
            } catch (const AudioConverterError& error) {
                EXPECT_EQ(error.kind(), AudioConverterError::Kind::conversionFailed);
            }
        };

        // A whole recording: the memory of the one before stays.
        Nemotron3Diarizer whole(low, models);
        // Fills the memory first; on a fresh diarizer an unwanted reset would go unnoticed.
        whole.processComplete(audio);
        const auto memory = whole.state();
        expectRefused([&] { whole.processComplete(spoiled); });
        EXPECT_TRUE(whole.state() == memory) << "the refused recording reached the streaming memory";

        // A stream: the refused piece is as though never offered.
        Nemotron3Diarizer stream(low, models);
        stream.appendAudio(std::span(audio).first(16'000));
        // The refused piece sits between two good ones. Had any of its samples been kept, later
        // frames would shift and the comparison with `expected` would fail.
        expectRefused([&] { stream.appendAudio(std::span(spoiled).first(16'000)); });
        stream.appendAudio(std::span(audio).subspan(16'000));
        std::vector<float> streamed;
        const auto collect = [&](const std::vector<Nemotron3ChunkResult>& results) {
            for (const auto& chunk : results)
                streamed.insert(streamed.end(), chunk.probabilities.begin(), chunk.probabilities.end());
        };
        collect(stream.processBufferedAudio());
        collect(stream.finishStream());
        ASSERT_EQ(streamed.size(), expected.probabilities.size());
        for (std::size_t i = 0; i < streamed.size(); ++i)
            ASSERT_NEAR(streamed[i], expected.probabilities[i], 1e-3) << i;
    }
}

TEST_F(Nemotron3DiarizerTest, ASecondOfAudioGivesItsMelFramesOffline) {
    const auto& offline = Nemotron3Config::offline();
    Nemotron3Diarizer diarizer(offline, loadSet(tmp.path(), offline));
    const auto result = diarizer.processComplete(td::speakerAudio(1.0, {{0.0, 1.0, 7}}));
    // (16,000 + 112) / 160 + 1 = 101 mel frames, and 101 * 8 = 808 values.
    EXPECT_EQ(result.frameCount, 101);  // one chunk, its output cut to the 101 mel frames
    ASSERT_EQ(result.probabilities.size(), 808u);
    EXPECT_GT(at(result.probabilities, 50, 7), 0.5f);
    EXPECT_LT(at(result.probabilities, 50, 6), 0.5f);
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 1);

    // A stop ends the run before its chunk; the last profile stays that of the finished run.
    std::stop_source stop;
    // Requested before the run starts, so the first check between chunks already ends it and no
    // step is made.
    stop.request_stop();
    EXPECT_THROW(diarizer.processComplete(td::speakerAudio(1.0, {}), std::nullopt, stop.get_token()),
                 platform::dispatch::CancellationError);
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 1);
    // The memory of the finished run is gone: the state is discarded before the stop is looked at,
    // so a cancelled run does not restore it.
    EXPECT_EQ(diarizer.state().fifoLength, 0);

    // No samples means no mel frames, hence an empty result and no error.
    const auto empty = diarizer.processComplete({});
    EXPECT_EQ(empty.frameCount, 0);
    EXPECT_TRUE(empty.probabilities.empty());
}

TEST_F(Nemotron3DiarizerTest, ASpeechMaskSkipsSilentCores) {
    const auto audio = twoSpeakers();
    Nemotron3Diarizer diarizer(low, loadSet(tmp.path(), low));
    const auto unmasked = diarizer.processComplete(audio);

    // With every frame marked silent the model does not run, yet the output keeps its full length,
    // filled with exact zeros.
    const auto silent = diarizer.processComplete(audio, std::vector<bool>(401, false));
    EXPECT_EQ(silent.frameCount, 401);
    EXPECT_EQ(silent.probabilities, std::vector<float>(401 * 8, 0.0f));
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 0);
    EXPECT_EQ(diarizer.lastProfile().skippedChunks, 6);
    // Skipped cores do not reach the memory, and that of the unmasked run before was discarded.
    EXPECT_EQ(diarizer.state().fifoLength, 0);

    // Speech marked in the first 100 frames only: the cores from frame 144 on lie past it.
    std::vector<bool> shortMask(100, false);
    // One marked frame is enough to run a core. Frame 80 lies in the second core, frames 72 to
    // 143; the first core is silent and is skipped too.
    shortMask[80] = true;
    const auto partial = diarizer.processComplete(audio, shortMask);
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 1);
    EXPECT_EQ(diarizer.lastProfile().skippedChunks, 5);
    // One core of 72 mel frames is 72 / 8 = 9 encoder frames.
    EXPECT_EQ(diarizer.state().fifoLength, 9);  // one step reached the state
    ASSERT_EQ(partial.frameCount, 401);
    for (std::int64_t f = 0; f < 401; ++f) {
        for (std::int64_t s = 0; s < S; ++s) {
            // The whole core 72 to 143 carries the unmasked values, not just frame 80, so the mask
            // selects cores and does not blank single frames. The comparison is exact.
            const float expected = f >= 72 && f < 144 ? at(unmasked.probabilities, f, s) : 0.0f;
            ASSERT_EQ(at(partial.probabilities, f, s), expected) << f << " " << s;
        }
    }
}

TEST_F(Nemotron3DiarizerTest, SegmentsAreRunsAboveTheThresholdLongEnough) {
    const std::vector<float> one{0.6f, 0.7f, 0.2f, 0.9f};
    // Frames 0 and 1 form a run of 0.02 s, which just meets the minimum. Frame 3 is above the
    // threshold but lasts only 0.01 s and is dropped.
    EXPECT_EQ(Nemotron3Diarizer::segments(one, 4, 1, 0.5f, 0.01f, 0.02f),
              (std::vector<Nemotron3Segment>{{0, 0.0f, 0.02f}}));
    // Two slots, frame-major: slot 1 starts first; a run reaching the end closes there; exactly the
    // threshold is not above it.
    const std::vector<float> two{0.0f, 0.9f, 0.9f, 0.9f, 0.9f, 0.5f, 0.9f, 0.9f};
    // Slot 0 reads 0, 0.9, 0.9, 0.9 and runs from frame 1 to the end, 0.5 to 2.0 s. Slot 1 reads
    // 0.9, 0.9, 0.5, 0.9 and splits at frame 2. The result is ordered by start, not by slot.
    EXPECT_EQ(Nemotron3Diarizer::segments(two, 4, 2, 0.5f, 0.5f, 0.5f),
              (std::vector<Nemotron3Segment>{{1, 0.0f, 1.0f}, {0, 0.5f, 2.0f}, {1, 1.5f, 2.0f}}));
    // The frame count decides, not the size of the span: 0 frames give no segments.
    EXPECT_TRUE(Nemotron3Diarizer::segments(two, 0, 2, 0.5f, 0.5f, 0.0f).empty());
}

TEST_F(Nemotron3DiarizerTest, AFailedFinishKeepsTheStreamOpenAndItsResults) {
    const auto audio =
        td::speakerAudio(1.25, {{0.0, 1.25, 3}});  // 126 mel frames: a full chunk and a short one
    auto sound = loadSet(tmp.path() / "sound", low);
    td::Nemotron3BundleOptions failing;
    // The first chunk is full at 72 + 32 = 104 frames and succeeds; the second holds only the last
    // 54 and fails.
    failing.failsOnShortChunks = true;
    auto models = loadSet(tmp.path() / "failing", low, failing);

    Nemotron3Diarizer reference(low, sound);
    reference.appendAudio(audio);
    const auto expected = reference.finishStream();
    ASSERT_EQ(expected.size(), 2u);

    Nemotron3Diarizer diarizer(low, models);
    diarizer.appendAudio(audio);
    // The first chunk has been stepped by now, so its result has to survive this throw and the
    // next one.
    EXPECT_ANY_THROW(diarizer.finishStream());
    EXPECT_FALSE(diarizer.streamFinished());
    EXPECT_ANY_THROW(diarizer.finishStream());  // the failing chunk is tried again, not skipped

    // The test relies on the replacement reaching the diarizer through `models`, although the
    // diarizer was built before it.
    models.replaceModel(sound.model());
    const auto results = diarizer.finishStream();
    // Both results arrive together: the one held back since the first attempt, then the retried
    // chunk.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], expected[0]);
    EXPECT_EQ(results[1], expected[1]);
    EXPECT_EQ(results[1].frameCount, 54);  // cut to the 126 frames of audio
    EXPECT_EQ(diarizer.streamedFrameCount(), 126);
    EXPECT_TRUE(diarizer.streamFinished());
    // Equal states show that the failed attempts left no trace and that the first chunk was not
    // stepped twice.
    EXPECT_EQ(diarizer.state(), reference.state());
    EXPECT_TRUE(diarizer.finishStream().empty());
}

}  // namespace
}  // namespace aurelon
