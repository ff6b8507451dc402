// The unified streaming recogniser's windows: what each step encodes and decodes, the look-ahead held
// back and released by finish(), token times, the transcript, and what the stream keeps.

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManagerImpl.h"
#include "aurelon/asr/parakeet/unified/UnifiedManagerTestSupport.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon::unifiedtest {
namespace {

using Range = StreamingUnifiedAsrManager::FrameRange;
using StreamingUnifiedAsrManagerWindowsTest = UnifiedManagerTest;

struct EncoderRun {
    Range decoded;
    std::int64_t startFrame;
    std::int64_t encoderLength;
    std::set<std::string> outputs;
    bool operator==(const EncoderRun&) const = default;
};

// Records every encoder run that decoded frames.
std::vector<EncoderRun>& record(StreamingUnifiedAsrManager& manager, std::vector<EncoderRun>& runs) {
    manager.setEncoderOutputCallback([&runs](const auto& outputs, Range decoded, std::int64_t startFrame) {
        std::set<std::string> names;
        for (const auto& [name, array] : outputs) names.insert(name);
        runs.push_back(
            {decoded, startFrame, static_cast<std::int64_t>(outputs.at("encoder_length")->value(0)), names});
    });
    return runs;
}

const std::set<std::string> kOutputs{"encoder", "encoder_length"};

TEST_F(StreamingUnifiedAsrManagerWindowsTest, AShortStreamWaitsForFinishAndDecodesAllOfIt) {
    auto manager = loaded();
    std::vector<EncoderRun> runs;
    record(*manager, runs);
    auto audio = spell(4, {{1, he}});
    audio.resize(4'000);  // a first window needs 5120
    feed(*manager, audio);
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(manager->getPartialTranscript(), "");
    // One window of 4000 real samples, nothing held back: 25 mel frames, 4 encoder frames.
    EXPECT_EQ(manager->finish(), "he");
    EXPECT_EQ(manager->processedChunks(), 1);
    EXPECT_EQ(runs, (std::vector<EncoderRun>{{{0, 4}, 0, 4, kOutputs}}));
    EXPECT_EQ(manager->consumeTokenTimings(), (std::vector<TokenTiming>{{" he", 100, 0.08, 0.16, 0.9f}}));
}

TEST_F(StreamingUnifiedAsrManagerWindowsTest, HoldsTheLookAheadForTheNextWindow) {
    const auto config = UnifiedConfig::parakeetUnified2080ms();
    auto manager = loaded(config);
    std::vector<EncoderRun> runs;
    record(*manager, runs);
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    const auto audio = spell(39, {{12, he}, {13, llo}, {25, world}});
    // The first window: samples 0 to 33280 (26 frames); frames 0 to 12 decoded, 13 held back.
    feed(*manager, {audio.begin(), audio.begin() + 33'280});
    EXPECT_EQ(runs, (std::vector<EncoderRun>{{{0, 13}, 0, 26, kOutputs}}));
    EXPECT_EQ(manager->getPartialTranscript(), "he");
    // 16640 more: the window ends at 49920, the encoder reports 39 frames, 13 to 25 are decoded.
    feed(*manager, {audio.begin() + 33'280, audio.end()});
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1], (EncoderRun{{13, 26}, 0, 39, kOutputs}));
    EXPECT_EQ(partials, (std::vector<std::string>{"he", "hello world"}));
    // finish() releases the look-ahead of the last window.
    EXPECT_EQ(manager->finish(), "hello world");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2], (EncoderRun{{26, 39}, 0, 39, kOutputs}));
    EXPECT_EQ(manager->processedChunks(), 3);
}

TEST_F(StreamingUnifiedAsrManagerWindowsTest, TheEncoderOutputIsSeenBeforeItsFramesAreDecoded) {
    const auto config = UnifiedConfig::parakeetUnified2080ms();
    auto manager = loaded(config);
    // The transcript and token count each encoder run finds: what the windows before it decoded.
    std::vector<std::pair<std::string, std::size_t>> seen;
    manager->setEncoderOutputCallback([&](const auto&, Range, std::int64_t) {
        seen.emplace_back(manager->getPartialTranscript(), manager->accumulatedTokenIds().size());
    });
    const auto audio = spell(39, {{12, he}, {13, llo}, {25, world}});
    feed(*manager, {audio.begin(), audio.begin() + 33'280});
    feed(*manager, {audio.begin() + 33'280, audio.end()});
    EXPECT_EQ(manager->finish(), "hello world");
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, std::size_t>>{{"", 0}, {"he", 1}, {"hello world", 3}}));
}

TEST_F(StreamingUnifiedAsrManagerWindowsTest, TokenTimesComeFromGlobalFrames) {
    struct Case {
        const char* name;
        Tone tone;
        std::vector<TokenTiming> expected;
    };
    const Case cases[] = {
        {"one token", world, {{" world", 102, 2.0, 2.08, 0.7f}}},
        // Two tokens of one frame: the first ends where it starts.
        {"two tokens of one frame", pair, {{" two", 104, 2.0, 2.0, 0.5f}, {" tokens", 105, 2.0, 2.08, 0.5f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = loaded(UnifiedConfig::parakeetUnified2080ms());
        append(*manager, spell(30, {{25, c.tone}}));
        manager->finish();
        const auto timings = manager->consumeTokenTimings();
        ASSERT_EQ(timings.size(), c.expected.size());
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_EQ(timings[i].token, c.expected[i].token);
            EXPECT_EQ(timings[i].tokenId, c.expected[i].tokenId);
            EXPECT_DOUBLE_EQ(timings[i].startTime, c.expected[i].startTime);
            EXPECT_DOUBLE_EQ(timings[i].endTime, c.expected[i].endTime);
            EXPECT_FLOAT_EQ(timings[i].confidence, c.expected[i].confidence);
        }
    }
}

TEST_F(StreamingUnifiedAsrManagerWindowsTest, PiecesMakeTheTranscriptAndTimingsAreCollectedOnce) {
    auto manager = loaded();
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    feed(*manager, spell(30, {{3, he}, {4, llo}, {8, world}, {12, bang}}));
    EXPECT_EQ(manager->getPartialTranscript(), "hello world!");
    EXPECT_EQ(partials, (std::vector<std::string>{"he", "hello", "hello world", "hello world!"}));
    EXPECT_EQ(manager->accumulatedTokenIds(), (std::vector<std::int64_t>{100, 101, 102, 108}));
    const auto timings = manager->consumeTokenTimings();
    ASSERT_EQ(timings.size(), 4u);
    EXPECT_EQ(timings[1].token, "llo");
    EXPECT_TRUE(manager->consumeTokenTimings().empty());
    EXPECT_TRUE(manager->consumeWordTimings().empty());
    EXPECT_EQ(manager->finish(), "hello world!");

    manager->reset();
    feed(*manager, spell(30, {{3, he}, {4, llo}, {8, world}}));
    const auto words = manager->consumeWordTimings();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word, "hello");
    EXPECT_DOUBLE_EQ(words[0].startTime, 0.24);
    EXPECT_DOUBLE_EQ(words[0].endTime, 0.40);
    EXPECT_EQ(words[1].word, "world");
    EXPECT_TRUE(manager->consumeTokenTimings().empty());
}

TEST_F(StreamingUnifiedAsrManagerWindowsTest, SlidingWindowsDecodeTheNewFramesAndTrimTheBuffer) {
    const auto config = UnifiedConfig::parakeetUnified320ms();
    auto manager = loaded(config);
    std::vector<EncoderRun> runs;
    record(*manager, runs);
    // 78 frames: tones early, in the frames the first sliding windows decode, and at the end.
    const auto audio = spell(78, {{1, he}, {2, llo}, {72, world}, {74, bang}});
    feed(*manager, audio);
    ASSERT_EQ(runs.size(), 38u);
    for (std::int64_t k = 0; k < 36; ++k)
        EXPECT_EQ(runs[static_cast<std::size_t>(k)].decoded, (Range{2 * k, 2 * k + 2}));
    // Past 94720 samples the window slides a chunk a step: 70 frames of context, 2 new, 2 look-ahead.
    EXPECT_EQ(runs[36], (EncoderRun{{70, 72}, 2, 74, kOutputs}));
    EXPECT_EQ(runs[37], (EncoderRun{{70, 72}, 4, 74, kOutputs}));
    EXPECT_EQ(manager->getPartialTranscript(), "hello world!");
    // Only one window of audio stays: the buffer starts at 99840 - 94720.
    EXPECT_EQ(manager->bufferedSampleCount(), config.windowSamples());
    append(*manager, std::vector<float>(1'000, 0.0f));
    EXPECT_EQ(manager->bufferedSampleCount(), config.windowSamples() + 1'000);
    // The last window starts on the frame boundary after 100840 - 94720 and decodes through the end.
    EXPECT_EQ(manager->finish(), "hello world!");
    EXPECT_EQ(runs.back(), (EncoderRun{{71, 74}, 5, 74, kOutputs}));
}

// However the audio arrives, as one long append or in pieces of any size drained as they come, the
// same windows decode the same tokens at the same times, the trimmed buffer included.
TEST_F(StreamingUnifiedAsrManagerWindowsTest, PiecesOfAnySizeDecodeAsOneLongAppend) {
    // A short window (10 frames of context, 3 new, 2 ahead) keeps the windows cheap.
    const auto config = UnifiedConfig::standard(UnifiedModelFamily::parakeetEnglish(), 10, 3, 2);
    // Four windows long: most windows slide over audio whose front has been dropped.
    auto audio = spell(60, {{3, he}, {4, llo}, {20, world}, {33, pair}, {47, hello}, {48, bang}, {58, wrld}});
    audio.resize(77'000);
    struct Outcome {
        std::int64_t windows = 0;
        std::int64_t buffered = 0;
        std::string partial;
        std::string text;
        std::vector<TokenTiming> timings;
    };
    const auto audio48k = testing::streaming::atRate(audio, 48000);
    const auto run = [&](std::size_t piece, double rate = 16000) {
        auto manager = loaded(config);
        const auto& input = rate == 16000 ? audio : audio48k;
        if (piece == 0)
            testing::streaming::feedSamples(*manager, input, rate);
        else
            testing::streaming::feedInPieces(*manager, input, piece, rate);
        Outcome outcome{manager->processedChunks(),
                        manager->bufferedSampleCount(),
                        manager->getPartialTranscript(),
                        {},
                        {}};
        outcome.text = manager->finish();
        outcome.timings = manager->consumeTokenTimings();
        return outcome;
    };
    const Outcome whole = run(0);
    EXPECT_EQ(whole.text, "hello world two tokens hello! wrld");
    EXPECT_LT(whole.buffered, static_cast<std::int64_t>(audio.size()) - config.windowSamples());
    ASSERT_EQ(whole.timings.size(), 8u);
    EXPECT_DOUBLE_EQ(whole.timings.front().startTime, 3 * 0.08);
    EXPECT_DOUBLE_EQ(whole.timings.back().startTime, 58 * 0.08);
    for (const std::size_t piece : testing::streaming::kPieceSizes) {
        SCOPED_TRACE(piece);
        const Outcome pieces = run(piece);
        EXPECT_EQ(pieces.windows, whole.windows);
        EXPECT_EQ(pieces.buffered, whole.buffered);
        EXPECT_EQ(pieces.partial, whole.partial);
        EXPECT_EQ(pieces.text, whole.text);
        EXPECT_EQ(pieces.timings, whole.timings);
    }
    // At 48 kHz the buffers are resampled as one signal: pieces of any size (a single frame gives a
    // third of a sample) decode as the whole signal does, and that as the audio at 16 kHz.
    const Outcome whole48k = run(0, 48000);
    EXPECT_EQ(whole48k.text, whole.text);
    EXPECT_EQ(whole48k.timings, whole.timings);
    for (const std::size_t piece : testing::streaming::kPieceSizesAt48k) {
        SCOPED_TRACE(testing::Message() << piece << " frames at 48 kHz");
        const Outcome pieces = run(piece, 48000);
        EXPECT_EQ(pieces.windows, whole48k.windows);
        EXPECT_EQ(pieces.buffered, whole48k.buffered);
        EXPECT_EQ(pieces.text, whole48k.text);
        EXPECT_EQ(pieces.timings, whole48k.timings);
    }
}

TEST_F(StreamingUnifiedAsrManagerWindowsTest, TheEncoderLengthBoundsWhatIsDecoded) {
    auto options = optionsFor(UnifiedConfig::parakeetUnified320ms());
    options.lengthShortfall = 2;
    auto manager = loaded(UnifiedConfig::parakeetUnified320ms(), options);
    std::vector<EncoderRun> runs;
    record(*manager, runs);
    append(*manager, spell(10, {{2, he}, {8, world}}));
    // Every window reports two frames fewer than it holds: decoding lags two frames behind, and the
    // last two frames are never decoded.
    EXPECT_EQ(manager->finish(), "he");
    EXPECT_EQ(runs, (std::vector<EncoderRun>{
                        {{0, 2}, 0, 4, kOutputs}, {{2, 4}, 0, 6, kOutputs}, {{4, 8}, 0, 8, kOutputs}}));
    EXPECT_EQ(manager->processedChunks(), 4);  // the first window decoded nothing
}

TEST_F(StreamingUnifiedAsrManagerWindowsTest, AFinishedStreamBuffersAudioButDecodesNothingUntilReset) {
    auto manager = loaded();
    EXPECT_EQ(manager->finish(), "");  // no audio: nothing encoded
    EXPECT_EQ(manager->processedChunks(), 0);
    manager->reset();

    feed(*manager, spell(10, {{2, he}, {3, llo}}));
    EXPECT_EQ(manager->finish(), "hello");
    const auto chunks = manager->processedChunks();
    const auto held = manager->bufferedSampleCount();
    // Audio after finish() is kept in the buffer, but no window is planned for it.
    const auto later = spell(10, {{2, world}});
    feed(*manager, later);
    EXPECT_EQ(manager->bufferedSampleCount(), held + static_cast<std::int64_t>(later.size()));
    EXPECT_EQ(manager->processedChunks(), chunks);
    EXPECT_EQ(manager->finish(), "hello");
    EXPECT_EQ(manager->processedChunks(), chunks);
    EXPECT_EQ(manager->bufferedSampleCount(), held + static_cast<std::int64_t>(later.size()));

    // reset(): a new stream on the same models and callbacks, with a fresh decoder (a tone held across
    // the reset decodes again).
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    manager->reset();
    EXPECT_EQ(manager->bufferedSampleCount(), 0);
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_TRUE(manager->consumeTokenTimings().empty());
    EXPECT_TRUE(manager->accumulatedTokenIds().empty());
    EXPECT_EQ(manager->processedChunks(), 0);
    feed(*manager, spell(10, {{0, llo}, {3, world}}));
    EXPECT_EQ(manager->finish(), "llo world");
    EXPECT_EQ(partials, (std::vector<std::string>{"llo", "llo world"}));
}

TEST_F(StreamingUnifiedAsrManagerWindowsTest, NeedsModelsAndKeepsAudioAppendedBeforeThem) {
    StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::parakeetUnified320ms(),
                                       UnifiedEncoderPrecision::int8);
    EXPECT_EQ(manager.getPartialTranscript(), "");
    for (const bool finish : {false, true}) {
        try {
            finish ? static_cast<void>(manager.finish()) : manager.processBufferedAudio();
            ADD_FAILURE() << "processed";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
            EXPECT_STREQ(error.what(), "AsrManager not initialized. Call initialize() first.");
        }
    }
    append(manager, spell(12, {{2, he}, {3, llo}}));
    manager.loadModels(set());
    manager.processBufferedAudio();
    EXPECT_EQ(manager.getPartialTranscript(), "hello");

    // The Nemotron family sends its language prompt.
    const auto german = UnifiedConfig::standard(
        UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de), 70, 2, 2);
    auto nemotron =
        std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, german, UnifiedEncoderPrecision::int8);
    nemotron->loadModels(set(german));
    EXPECT_EQ(nemotron->displayName(), "Nemotron Unified ASR 0.6B (de) (320ms)");
    append(*nemotron, spell(8, {{2, prompt}, {4, he}}));
    EXPECT_EQ(nemotron->finish(), "w9 he");
}

TEST_F(StreamingUnifiedAsrManagerWindowsTest, SkipsTokensTheVocabularyLacks) {
    auto script = standardScript();
    script.vocabularyText = R"({"100": "\u2581he", "102": "\u2581world", "1024": "<blank>"})";
    const auto config = UnifiedConfig::parakeetUnified320ms();
    StreamingUnifiedAsrManager manager(std::nullopt, config, UnifiedEncoderPrecision::int8);
    manager.loadModels(set(config, std::nullopt, script, "sparse-vocabulary"));
    append(manager, spell(10, {{2, he}, {3, llo}, {6, world}}));
    EXPECT_EQ(manager.finish(), "he world");
    EXPECT_EQ(manager.accumulatedTokenIds(), (std::vector<std::int64_t>{100, 101, 102}));
    EXPECT_EQ(manager.consumeTokenTimings().size(), 2u);
}

TEST(StreamingUnifiedTranscriptTest, TrimsSpacesButNotLineBreaks) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"  hello world\t", "hello world"},
        {"\xC2\xA0hi\xE3\x80\x80", "hi"},  // no-break and ideographic spaces
        {"\nhi \n", "\nhi \n"},
        {" \xE2\x80\xA8hi", "\xE2\x80\xA8hi"},  // a line separator stays
        {"caf\xC3\xA9 ", "caf\xC3\xA9"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(trimmingSpaces(text), expected) << text;
}

}  // namespace
}  // namespace aurelon::unifiedtest
