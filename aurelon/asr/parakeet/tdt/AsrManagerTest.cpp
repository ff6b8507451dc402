/*
 * Runs AsrManager on small model sets written to a temporary folder, so that loading,
 * transcription, file input and streaming give known answers. The fixture's script fixes the
 * tokens and their frames, load() turns it into a model set, and the tests then check the text,
 * timings and errors of a manager built on it. The decoder state belongs to the test and is passed
 * into the transcription calls, so a later call sees what an earlier one left there. The pipeline
 * tests at the end call static helpers and need no model set.
 */
#include "aurelon/asr/parakeet/tdt/AsrManager.h"

#include <gtest/gtest.h>

#include <cmath>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::parakeet;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

const std::string kMarker = "\xE2\x96\x81";

// A model set loaded from a local folder (no hub), with the scripted "hello world".
class AsrManagerTest : public ::testing::Test {
protected:
    // Token 17 falls on frame 3, 18 on frame 4 and 19 on frame 6, and the streaming test expects
    // these frames back. Pieces 30 and 31 belong to no scripted token; they let the punctuation
    // ids be derived from the vocabulary.
    static tp::ModelSetScript script() {
        tp::ModelSetScript s;
        s.tokens = {{17, 3, 1}, {18, 4, 2}, {19, 6, 1}};
        s.pieces = {{17, kMarker + "hel"}, {18, "lo"},   {19, kMarker + "world"}, {30, "."},
                    {31, kMarker + "?"},   {32, "<unk>"}};
        return s;
    }
    // Writes the set under the version's own folder name and loads it back from there. The cast
    // between the two version enums goes by number, so both must keep the same numbering.
    std::shared_ptr<const AsrModels> load(AsrModelVersion version) {
        const fs::path folder = tmp / AsrModelVersionInfo::repo(version).folderName();
        tp::ModelSetOptions options;
        options.ladderMilliseconds = {};
        tp::writeModelSet(folder, static_cast<tp::ModelVersion>(version), script(), options);
        return std::make_shared<const AsrModels>(AsrModels::loadLocal(folder, version));
    }

    ::testing::TemporaryDirectory tmp{"asr-manager"};
    ::testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", nullptr};
};

TEST_F(AsrManagerTest, DerivedValuesFollowTheInstalledSet) {
    // With nothing loaded the manager still answers with defaults; the three punctuation ids are
    // the ones removeDuplicateTokenSequence falls back to.
    AsrManager empty;
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_EQ(empty.decoderLayerCount(), 2);
    EXPECT_TRUE(empty.melChunkContext());
    EXPECT_TRUE(empty.encoderLadderSeconds().empty());
    EXPECT_FALSE(empty.loadedEncoderIdentity());
    EXPECT_EQ(empty.punctuationTokenIds(), (std::set<int>{7883, 7956, 8020}));

    AsrManager fused;
    fused.loadModels(load(AsrModelVersion::tdtCtc110m));
    EXPECT_TRUE(fused.isAvailable());
    EXPECT_EQ(fused.decoderLayerCount(), 1);
    EXPECT_TRUE(fused.loadedEncoderIdentity());
    EXPECT_TRUE(fused.melChunkContext());

    auto v3 = load(AsrModelVersion::v3);
    AsrManager manager;
    manager.loadModels(v3);
    EXPECT_FALSE(manager.melChunkContext());
    EXPECT_EQ(manager.punctuationTokenIds(), (std::set<int>{30, 31}));
    // Only the copy loses its encoder; v3 keeps its own, which the override case below still uses.
    AsrModels withoutEncoder = *v3;
    withoutEncoder.encoder.reset();
    manager.loadModels(std::move(withoutEncoder));
    EXPECT_FALSE(manager.isAvailable());

    ASRConfig forced = ASRConfig::defaultConfig();
    // The override wins over the set's own choice: v3 gave false above and gives true here.
    forced.melChunkContextOverride = true;
    EXPECT_TRUE(AsrManager(forced, v3).melChunkContext());
    forced.melChunkContextOverride = false;
    EXPECT_FALSE(AsrManager(forced, load(AsrModelVersion::v2)).melChunkContext());

    std::vector<AsrManager::WindowProgress> reports;
    manager.setWindowHandler([&](const AsrManager::WindowProgress& p) { reports.push_back(p); });
    // Frame 187 at 0.08 s a frame ends at 14.96 s. The set without an encoder still supplies the
    // vocabulary, so 17 and 18 read as "hello", with no leading space.
    manager.reportWindow(0, 2, 0, 187, {17, 18});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].startSeconds, 0.0);
    EXPECT_NEAR(reports[0].endSeconds, 14.96, 1e-9);
    EXPECT_EQ(reports[0].text, "hello");
}

TEST_F(AsrManagerTest, TranscribesOneWindowAndKeepsTheDecoderState) {
    for (auto version : {AsrModelVersion::v3, AsrModelVersion::tdtCtc110m}) {
        AsrManager manager(ASRConfig::defaultConfig(), load(version));
        // The state is sized from the loaded set because tdtCtc110m has one decoder layer where
        // the other tests use two.
        TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
        const ASRResult result = manager.transcribe(std::vector<float>(20000, 0.0f), state);
        EXPECT_EQ(result.text, "hello world");
        // 20000 samples at 16 kHz last 1.25 s. A confidence above 0.1 rules out the value
        // calculateConfidence gives an empty result.
        EXPECT_DOUBLE_EQ(result.duration, 1.25);
        EXPECT_GT(result.confidence, 0.1f);
        ASSERT_TRUE(result.tokenTimings);
        EXPECT_EQ(result.tokenTimings->size(), 3u);
        EXPECT_EQ(state.lastToken, 19);
    }
}

TEST_F(AsrManagerTest, TranscribesFilesWholeOrFromDiskByTheirEstimatedLength) {
    AsrManager manager(ASRConfig::defaultConfig(), load(AsrModelVersion::v3));
    TdtDecoderState state = TdtDecoderState::make(2);
    const fs::path short16k = tmp / "short.wav";
    testing::writeWav16(short16k, std::vector<float>(20000, 0.0f), 16000);
    EXPECT_EQ(manager.transcribe(short16k, state).text, "hello world");

    // 31 s at 44.1 kHz is estimated above the threshold and read from disk: the long-audio road.
    const fs::path long44k = tmp / "long.wav";
    testing::writeWav16(long44k, std::vector<float>(44100 * 31, 0.0f), 44100);
    // The short file returned text, so the throw shows that this one went down the other road.
    EXPECT_THROW(manager.transcribe(long44k, state), ASRError);

    // Too short for the disk road: rejected, and no temporary file stays behind.
    const fs::path tiny = tmp / "tiny.wav";
    testing::writeWav16(tiny, std::vector<float>(4000, 0.0f), 16000);
    try {
        manager.transcribeDiskBacked(tiny, state);
        // Reached only when nothing was thrown. EXPECT_THROW could not look at the error's kind,
        // hence the catch.
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
    }
    manager.cleanup();
    try {
        // The same file transcribed before cleanup(), so the error comes from the dropped models
        // and not from the audio.
        manager.transcribeDiskBacked(short16k, state);
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
}

TEST_F(AsrManagerTest, ALongTranscriptionBracketsTheProgressSession) {
    AsrManager manager(ASRConfig::defaultConfig(), load(AsrModelVersion::v3));
    TdtDecoderState state = TdtDecoderState::make(2);
    // Taken before the call, so that it can receive the opening 0.0 and then the error.
    auto stream = manager.transcriptionProgressStream();
    // 15 s at 16 kHz are 240000 samples; one more makes the audio long.
    EXPECT_THROW(manager.transcribe(std::vector<float>(240001, 0.0f), state), ASRError);
    EXPECT_EQ(stream.next(), 0.0);
    EXPECT_THROW(stream.next(), ASRError);  // the stream ends with the transcription's error
    EXPECT_FALSE(state.lastToken);          // the long road never touches the caller's state
}

TEST_F(AsrManagerTest, StreamingWindowsDecodeFreshOrContinueTheState) {
    AsrManager manager(ASRConfig::defaultConfig(), load(AsrModelVersion::v3));
    TdtDecoderState state = TdtDecoderState::make(2);
    const auto first = manager.transcribeChunk(std::vector<float>(20000, 0.0f), state, {}, std::nullopt, 0,
                                               false, std::nullopt, 0, 0);
    EXPECT_EQ(first.tokens, (std::vector<int>{17, 18, 19}));
    EXPECT_EQ(first.timestamps, (std::vector<int>{3, 4, 6}));
    EXPECT_EQ(first.droppedPreviousTokens, 0);
    EXPECT_GT(first.encoderSequenceLength, 0);

    // Accepted tokens without frames: the state carries over and the spent script emits nothing new.
    const auto next = manager.transcribeChunk(std::vector<float>(20000, 0.0f), state, first.tokens,
                                              std::nullopt, 16, true, std::nullopt, 0, 0);
    EXPECT_TRUE(next.tokens.empty());
    EXPECT_EQ(next.droppedPreviousTokens, 0);

    // With frames, the window is decoded afresh and tokens before the emit frame are held back.
    const auto fresh = manager.transcribeChunk(std::vector<float>(20000, 0.0f), state, {17, 18, 19},
                                               std::vector<int>{3, 4, 6}, 0, true, std::nullopt, 0, 0);
    EXPECT_EQ(fresh.droppedPreviousTokens, 0);
    // The window hears the accepted words again at their frames: nothing is new and nothing is dropped.
    EXPECT_TRUE(fresh.tokens.empty());
}

TEST(AsrManagerPipelineTest, AlignsFramesAndDecidesOnRecovery) {
    struct Case {
        std::size_t count;
        bool allow;
        std::int64_t length;
    };
    // Lengths go up to a multiple of 1280 samples, one 0.08 s frame at 16 kHz: 20000 becomes 16 x
    // 1280 = 20480, and 25600 is 20 x 1280 already. Rounding 239361 up would give 240640, more
    // than 15 s of audio, and it keeps its length.
    for (const auto& c : {Case{20000, true, 20480}, Case{239361, true, 239361}, Case{25600, true, 25600},
                          Case{20000, false, 20000}}) {
        const auto [samples, length] =
            AsrManager::frameAlignedAudio(std::vector<float>(c.count, 1.0f), c.allow);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(static_cast<std::int64_t>(samples.size()), c.length);
    }
    // Recovery starts at 32000 samples, 2 s at 16 kHz, and needs audio above near silence: 0.01
    // passes, 0.001 does not. In the last case the stated length of 20000 refuses it although the
    // buffer holds 40000.
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(31999, 0.5f), 31999));
    EXPECT_TRUE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(32000, 0.01f), 32000));
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(40000, 0.001f), 40000));
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(40000, 0.5f), 20000));

    TdtHypothesis h;
    h.ySequence = {1};
    h.tokenConfidences = {0.9f};
    // A single token is not enough, however confident. Two tokens fail at 0.69 and pass at 0.7.
    EXPECT_FALSE(AsrManager::recoveryIsCredible(h));
    h.ySequence = {1, 2};
    h.tokenConfidences = {0.69f, 0.69f};
    EXPECT_FALSE(AsrManager::recoveryIsCredible(h));
    h.tokenConfidences = {0.7f, 0.7f};
    EXPECT_TRUE(AsrManager::recoveryIsCredible(h));

    const auto& policies = AsrManager::emptyDecodeRecoveryPolicies();
    // Stops the test before a shorter list is indexed. The order counts, since the last two
    // policies are looked up by position.
    ASSERT_EQ(policies.size(), 5u);
    EXPECT_EQ(policies[3].description(), "encoderFull+trimmedTail");
    EXPECT_EQ(policies[4].description(), "preprocessorFull+trimmedTail");
}

TEST(AsrManagerPipelineTest, CutsMelAndDeclaresItsFullLength) {
    auto mel = MLMultiArray::create({1, 2, 5}, MLMultiArrayDataType::float32);
    // Row 0 holds 0 to 4 and row 1 holds 5 to 9, so the cut must take three values from each row;
    // the first six in memory would be 0 to 5.
    for (int k = 0; k < 10; ++k) static_cast<float*>(mel->dataPointer())[k] = static_cast<float>(k);
    auto length = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(length->dataPointer())[0] = 2;
    auto provider = std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"mel", MLFeatureValue(mel)}, {"mel_length", MLFeatureValue(length)}});

    auto cut = AsrManager::slicingMel(provider, 3)->featureValue("mel")->multiArrayValue();
    EXPECT_EQ(cut->shape(), (std::vector<std::int64_t>{1, 2, 3}));
    const float* values = static_cast<const float*>(cut->dataPointer());
    EXPECT_EQ(std::vector<float>(values, values + 6), (std::vector<float>{0, 1, 2, 5, 6, 7}));
    // At full width the very same provider comes back, not a copy.
    EXPECT_EQ(AsrManager::slicingMel(provider, 5), provider);

    auto declared =
        AsrManager::declaringFullMelLength(provider)->featureValue("mel_length")->multiArrayValue();
    EXPECT_EQ(static_cast<const std::int32_t*>(declared->dataPointer())[0], 5);

    auto wide = MLMultiArray::create({1, 128, 900}, MLMultiArrayDataType::float32);
    auto wideProvider = std::make_shared<MLDictionaryFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{"mel", MLFeatureValue(wide)}});
    try {
        // More frames than the mel has is an error, not a reason to pad. The message is compared
        // word for word, including the raw type value of a float32 array.
        AsrManager::slicingMel(wideProvider, 1000);
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(),
                     "ASR processing failed: Cannot slice mel [1, 128, 900] of type 65568 to 1000 frames");
    }
}

}  // namespace
}  // namespace aurelon
