/*
 * Checks the chunk step, whole recordings, file and buffer input, and segmentation against a
 * scripted model whose outputs can be worked out by hand. The standard variant returns the mean of
 * its chunk as the probability, copies the context it saw into the first half of the hidden state,
 * and adds one to the second half and to the cell state. A test can therefore read from a result
 * what the model received and how many calls came before. Other variants rename, omit or shorten
 * outputs to reach the name lookup and the error paths.
 */
#include "aurelon/vad/VadManager.h"

#include <fstream>
#include <numeric>

#include <gtest/gtest.h>

#include "aurelon/shared/AudioConverter.h"
#include "aurelon/vad/VadTestModels.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/avfoundation/AVError.h"
#include "testing/audio/WavBuilder.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using ::testing::vad::SileroVariant;

std::vector<float> repeated(std::size_t count, float value) {
    // Parentheses matter here: braces would ask for a list of two elements.
    return std::vector<float>(count, value);
}

// Joins the parts in order; a part written as {0.125f} is a vector of one sample.
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The state a call leaves when it saw `context` and was call number `calls` since the zero state.
void expectState(const VadState& state, const std::vector<float>& seenContext, float calls,
                 const std::vector<float>& nextContext) {
    // The sizes come first because the iterators below reach 64 values into the hidden state. A
    // failed ASSERT_EQ leaves only this helper; the calling test goes on.
    ASSERT_EQ(state.hiddenState.size(), 128u);
    ASSERT_EQ(state.cellState.size(), 128u);
    EXPECT_EQ(std::vector<float>(state.hiddenState.begin(), state.hiddenState.begin() + 64), seenContext);
    // Each call adds one, so after a start from zeros the value is the number of the call.
    EXPECT_EQ(std::vector<float>(state.hiddenState.begin() + 64, state.hiddenState.end()),
              repeated(64, calls));
    EXPECT_EQ(state.cellState, repeated(128, calls));
    EXPECT_EQ(state.context, nextContext);
}

class VadManagerTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory tmp{"voxtil-vad"};
    // tmp is declared first because it must exist when the manager is built; members are destroyed
    // in reverse order, so it also outlasts the manager.
    std::unique_ptr<VadManager> manager = vadtest::scriptedManager(tmp);
};

TEST_F(VadManagerTest, ARecordingIsScoredInChunksWithTheLastOneExtendedByItsFinalSample) {
    // 4,096 samples at 0.25, 4,096 at 0.5, then 1,808: 1,807 at 0.75 and a final 0.125.
    const auto samples =
        concat({repeated(4096, 0.25f), repeated(4096, 0.5f), repeated(1807, 0.75f), {0.125f}});
    // 10,000 samples make two full chunks and a rest of 1,808, hence three results.
    const auto results = manager->processAudioSamples(samples);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].probability, 0.25f);
    EXPECT_EQ(results[1].probability, 0.5f);
    // The third chunk reaches the model with 2,288 copies of its last sample.
    EXPECT_EQ(results[2].probability, static_cast<float>((1807 * 0.75 + 2289 * 0.125) / 4096));
    expectState(results[0].outputState, repeated(64, 0.0f), 1, repeated(64, 0.25f));
    expectState(results[1].outputState, repeated(64, 0.25f), 2, repeated(64, 0.5f));
    expectState(results[2].outputState, repeated(64, 0.5f), 3, repeated(64, 0.125f));
    for (const auto& r : results) EXPECT_GE(r.processingTime, 0.0);

    struct Case {
        std::size_t count;
        std::vector<float> probabilities;
    };
    const Case cases[] = {
        {4096, {0.25f}},
        // The second chunk is one sample, repeated 4,096 times.
        {4097, {0.25f, 0.375f}},
        {1, {0.25f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        auto audio = repeated(c.count, 0.25f);
        // The last value differs only past 4,096 samples, so 0.375 shows up as a probability only
        // if sample 4,097 got a chunk of its own.
        if (c.count > 4096) audio.back() = 0.375f;
        const auto scored = manager->processAudioSamples(audio);
        std::vector<float> probabilities;
        for (const auto& r : scored) probabilities.push_back(r.probability);
        EXPECT_EQ(probabilities, c.probabilities);
        // The context is taken after the extension, so even a recording of one sample hands on 64
        // copies of it.
        EXPECT_EQ(scored.back().outputState.context, repeated(64, audio.back()));
    }
}

TEST_F(VadManagerTest, EveryRecordingStartsFromTheZeroState) {
    const auto samples = repeated(3 * 4096, 0.5f);
    const auto first = manager->processAudioSamples(samples);
    // A chunk with a state of its own in between must not leak into the next recording.
    manager->processChunk(repeated(4096, 0.9f), first.back().outputState);
    const auto second = manager->processAudioSamples(samples);
    ASSERT_EQ(second.size(), 3u);
    // Call number 1 with a context of zeros: neither the three calls of the first recording nor
    // the 0.9 chunk carries over.
    expectState(second[0].outputState, repeated(64, 0.0f), 1, repeated(64, 0.5f));
    expectState(second[2].outputState, repeated(64, 0.5f), 3, repeated(64, 0.5f));
}

TEST_F(VadManagerTest, ChunksOfAnyLengthAreNormalisedForTheModel) {
    std::vector<float> ramp(5000);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<float>(k) / 8192.0f;
    struct Case {
        const char* label;
        std::vector<float> chunk;
        float probability;
        std::vector<float> context;
    };
    // An empty chunk has no last sample to repeat and is scored as zeros, whereas an empty
    // recording gives no result at all.
    const Case cases[] = {
        {"empty: silence", {}, 0.0f, repeated(64, 0.0f)},
        {"one sample", {0.5f}, 0.5f, repeated(64, 0.5f)},
        {"exactly one chunk", repeated(4096, 0.75f), 0.75f, repeated(64, 0.75f)},
        // Cut to its first 4,096 samples: the mean of k / 8192 for k < 4096, and samples 4,032 to 4,095.
        {"5,000 samples", ramp, 4095.0f / 16384.0f,
         std::vector<float>(ramp.begin() + 4032, ramp.begin() + 4096)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // No state is passed, so each case starts from zeros and counts as call 1.
        const auto result = manager->processChunk(c.chunk);
        EXPECT_EQ(result.probability, c.probability);
        expectState(result.outputState, repeated(64, 0.0f), 1, c.context);
    }

    // A given state is what the model receives: its context, its hidden and cell values.
    VadState given(repeated(128, 4.0f), repeated(128, 6.0f), repeated(64, -0.5f));
    // Three different values tell the inputs apart: the context comes back as given, hidden 4
    // becomes 5 and cell 6 becomes 7.
    const auto carried = manager->processChunk(repeated(4096, 0.5f), given);
    EXPECT_EQ(std::vector<float>(carried.outputState.hiddenState.begin(),
                                 carried.outputState.hiddenState.begin() + 64),
              repeated(64, -0.5f));
    EXPECT_EQ(carried.outputState.hiddenState[64], 5.0f);
    EXPECT_EQ(carried.outputState.cellState, repeated(128, 7.0f));
    // A short state fills what it has and leaves the rest zero.
    const auto shortState =
        manager->processChunk(repeated(4096, 0.5f), VadState({}, repeated(3, 2.0f), {0.25f}));
    // One context value was given: position 0 holds it, position 1 is the zero fill.
    EXPECT_EQ(shortState.outputState.hiddenState[0], 0.25f);
    EXPECT_EQ(shortState.outputState.hiddenState[1], 0.0f);
    // No hidden values were given, so the count starts from 0.
    EXPECT_EQ(shortState.outputState.hiddenState[64], 1.0f);
    // Position 2 is the last given cell value, 2 + 1; position 3 had none, so it is 0 + 1.
    EXPECT_EQ(shortState.outputState.cellState[2], 3.0f);
    EXPECT_EQ(shortState.outputState.cellState[3], 1.0f);
}

TEST_F(VadManagerTest, VoiceIsActiveFromTheThresholdOn) {
    VadConfig config;
    config.defaultThreshold = 0.5f;
    auto halfway = vadtest::scriptedManager(tmp, SileroVariant::standard, config);
    // The comparison includes the threshold itself: 0.5 is active and 0.49 is not. The fixture's
    // manager switches at 0.85.
    EXPECT_TRUE(halfway->processChunk(repeated(4096, 0.5f)).isVoiceActive);
    EXPECT_FALSE(halfway->processChunk(repeated(4096, 0.49f)).isVoiceActive);
    EXPECT_TRUE(manager->processChunk(repeated(4096, 0.85f)).isVoiceActive);
    EXPECT_FALSE(manager->processChunk(repeated(4096, 0.84f)).isVoiceActive);
}

TEST_F(VadManagerTest, WithoutAModelOnlyEmptyAudioSucceeds) {
    // The typed null pointer selects the constructor that takes a loaded model, which here leaves
    // the manager without one.
    VadManager empty(VadConfig{}, std::shared_ptr<platform::coreml::MLModel>());
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_TRUE(manager->isAvailable());
    // Empty audio returns before the model is needed, so its absence does not matter.
    EXPECT_TRUE(empty.processAudioSamples({}).empty());
    EXPECT_TRUE(empty.segmentSpeech(std::vector<float>{}).empty());
    try {
        empty.processAudioSamples(repeated(1, 0.5f));
        FAIL() << "no error";
    } catch (const VadError& e) {
        EXPECT_EQ(e.kind(), VadError::Kind::notInitialized);
        EXPECT_STREQ(e.what(), "VAD system not initialized");
    }
    EXPECT_THROW(empty.processChunk(repeated(4096, 0.5f)), VadError);
    EXPECT_THROW(empty.processStreamingChunk(repeated(4096, 0.5f), empty.makeStreamState()), VadError);
}

TEST_F(VadManagerTest, OutputsAreFoundByNameAndMissingOnesFailWithTheirText) {
    ::testing::LogCapture logs;
    auto renamed = vadtest::scriptedManager(tmp, SileroVariant::longProbabilityName);
    EXPECT_EQ(renamed->processChunk(repeated(4096, 0.625f)).probability, 0.625f);
    // Of two outputs that contain the name, the first in name order: "a_vad_output", one minus the mean.
    auto twice = vadtest::scriptedManager(tmp, SileroVariant::twoProbabilityNames);
    // The output read is 1 - 0.25 = 0.75; the repetition shows that the choice stays the same from
    // call to call.
    for (int call = 0; call < 3; ++call)
        EXPECT_EQ(twice->processChunk(repeated(4096, 0.25f)).probability, 0.75f);

    struct Case {
        SileroVariant variant;
        std::string logged;
        std::string description;
    };
    const Case cases[] = {
        {SileroVariant::noProbability, "ERROR VadManager: No vad output found",
         "Model processing failed: Model processing failed: No VAD output"},
        {SileroVariant::shortStates,
         "ERROR VadManager: New hidden state output has 64 values, fewer than 128",
         "Model processing failed: Model processing failed: New hidden state output has 64 values, fewer "
         "than 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        logs.clear();
        auto broken = vadtest::scriptedManager(tmp, c.variant);
        for (int attempt = 0; attempt < 2; ++attempt) {  // the manager stays usable and fails alike
            try {
                // 5,000 samples are two chunks. The first error ends the run, so each attempt logs
                // its error once and the counts below are 2 for two attempts, not 4.
                broken->processAudioSamples(repeated(5000, 0.5f));
                ADD_FAILURE() << "no error";
            } catch (const VadError& e) {
                EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
                EXPECT_EQ(std::string(e.what()), c.description);
            }
        }
        EXPECT_EQ(logs.count(c.logged), 2u);
        EXPECT_EQ(logs.count("ERROR VadManager: " + c.description), 2u);
    }
}

TEST_F(VadManagerTest, FilesAndBuffersAreConvertedToSixteenKilohertzMono) {
    // One second of 0.5 and one of silence, at 44.1 kHz in two channels.
    const auto mono = concat({repeated(44100, 0.5f), repeated(44100, 0.0f)});
    const auto stereo = ::testing::interleave({mono, mono});
    const auto file = tmp / "speech.wav";
    ::testing::writeAudioFile(file, stereo, 44100, 2, platform::avfoundation::AVAudioFile::FileType::wav,
                              platform::avfoundation::AVAudioFile::SampleFormat::float32);

    const auto converted = AudioConverter().resampleAudioFile(file);
    // Resampling may end a sample or two off 32,000, so the chunk count below is worked out from
    // the real length.
    ASSERT_NEAR(static_cast<double>(converted.size()), 32000.0, 2.0);
    const auto fromFile = manager->process(file);
    const auto fromSamples = manager->process(std::span<const float>(converted));
    // Division rounded up: 32,000 samples give 36,095 / 4,096 = 8 chunks, the last one partly
    // filled.
    ASSERT_EQ(fromFile.size(), (converted.size() + 4095) / 4096);
    ASSERT_EQ(fromFile.size(), fromSamples.size());
    for (std::size_t i = 0; i < fromFile.size(); ++i)
        EXPECT_EQ(fromFile[i].probability, fromSamples[i].probability);
    // The first chunk covers 0.256 s of the loud second and the last lies in the silent one, both
    // away from the step between them.
    EXPECT_NEAR(fromFile.front().probability, 0.5f, 1e-3);
    EXPECT_NEAR(fromFile.back().probability, 0.0f, 1e-3);

    auto format = platform::avfoundation::AVAudioFormat::standard(44100, 2);
    auto buffer =
        platform::avfoundation::AVAudioPCMBuffer::make(*format, static_cast<std::uint32_t>(mono.size()));
    // A frame holds one sample per channel, so the length is 88,200 and not twice that.
    buffer->setFrameLength(static_cast<std::uint32_t>(mono.size()));
    for (std::uint32_t ch = 0; ch < 2; ++ch)
        std::copy(mono.begin(), mono.end(), buffer->floatChannelData()[ch]);
    const auto fromBuffer = manager->process(*buffer);
    ASSERT_NEAR(static_cast<double>(fromBuffer.size()), static_cast<double>(fromFile.size()), 1.0);
    EXPECT_NEAR(fromBuffer.front().probability, 0.5f, 1e-3);

    // The temporary stream closes at the end of this statement, so the text is written out before
    // the manager opens the file.
    std::ofstream(tmp / "notes.wav") << "these are not samples";
    EXPECT_THROW(manager->process(tmp / "notes.wav"), platform::avfoundation::AVError);
    EXPECT_THROW(manager->process(tmp / "missing.wav"), platform::avfoundation::AVError);
}

TEST_F(VadManagerTest, SegmentationRunsOnTheScoresOfTheAudio) {
    // Chunks 2 to 9 speech, the rest quiet: one segment from 0.412 s to 2.66 s.
    std::vector<float> levels(20, 0.1f);
    std::fill(levels.begin() + 2, levels.begin() + 10, 0.95f);
    const auto audio = ::testing::vad::chunkedLevels(levels);
    // Chunk 2 begins at 8,192; less 1,600 samples of padding that is 6,592, and 6,592 / 16,000 =
    // 0.412 s. Speech stops at 40,960; plus 1,600 that is 42,560, or 2.66 s.
    EXPECT_EQ(manager->segmentSpeech(audio), std::vector<VadSegment>{VadSegment(0.412, 2.66)});
    const auto results = manager->processAudioSamples(audio);
    // Scoring first and segmenting later must give the same as the single call.
    EXPECT_EQ(manager->segmentSpeech(results, static_cast<std::int64_t>(audio.size())),
              std::vector<VadSegment>{VadSegment(0.412, 2.66)});

    const auto pieces = manager->segmentSpeechAudio(audio);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], std::vector<float>(audio.begin() + 6592, audio.begin() + 42560));

    // Three chunks of speech in 10,000 samples: the segment ends with the audio.
    const auto shortAudio = repeated(10000, 0.95f);
    // Padding does not reach outside the recording: the start stays at 0 and the end is 10,000 /
    // 16,000 = 0.625 s, not the 12,288 samples of three full chunks.
    EXPECT_EQ(manager->segmentSpeech(shortAudio), std::vector<VadSegment>{VadSegment(0.0, 0.625)});
    const auto whole = manager->segmentSpeechAudio(shortAudio);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], shortAudio);
    // With a length of 0 there is no audio for a segment to cover, whatever the scores say.
    EXPECT_EQ(manager->segmentSpeech(manager->processAudioSamples(shortAudio), 0), std::vector<VadSegment>{});
}

TEST_F(VadManagerTest, ABrokenConfigIsRefusedBeforeTheModelRuns) {
    VadManager empty(VadConfig{}, std::shared_ptr<platform::coreml::MLModel>());
    VadSegmentationConfig config;
    // NaN makes every ordered comparison false, so a test such as value < 0 alone would not catch
    // it.
    config.minSilenceDuration = std::numeric_limits<double>::quiet_NaN();
    // The detector has no model: had the audio been scored, the error would be notInitialized.
    EXPECT_THROW(empty.segmentSpeech(repeated(5000, 0.9f), config), std::invalid_argument);
    EXPECT_THROW(empty.processStreamingChunk(repeated(5000, 0.9f), empty.makeStreamState(), config),
                 std::invalid_argument);
    // The config is checked even when there are no results to segment.
    EXPECT_THROW(manager->segmentSpeech(std::vector<VadResult>{}, 100, config), std::invalid_argument);
}

}  // namespace
}  // namespace aurelon
