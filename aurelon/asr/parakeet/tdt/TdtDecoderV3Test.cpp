#include "aurelon/asr/parakeet/tdt/TdtDecoderV3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/tdt/TdtTestModels.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

using platform::coreml::MLModel;
using ::testing::ScriptedFrame;

constexpr float kBlank = 8;
constexpr std::int64_t kHidden = 4;

class TdtDecoderV3Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new ::testing::TemporaryDirectory("tdt-decoder");
        ::testing::writeScriptedDecoder(*directory_ / "Decoder.mlmodelc", 2);
        ::testing::writeScriptedJoint(*directory_ / "Joint.mlmodelc", kHidden);
        decoder_ = MLModel::load(*directory_ / "Decoder.mlmodelc");
        joint_ = MLModel::load(*directory_ / "Joint.mlmodelc");
    }
    static void TearDownTestSuite() {
        decoder_.reset();
        joint_.reset();
        delete directory_;
    }

    static ASRConfig config(std::int64_t maxSymbols = 10, std::int64_t maxTokens = 150) {
        TdtConfig tdt(true, maxSymbols, {0, 1, 2, 3, 4}, static_cast<std::int64_t>(kBlank), 20, maxTokens, 5);
        return ASRConfig(16000, tdt, kHidden, 4, true, 480000, std::nullopt, false, true, 0.5, true,
                         AudioConverter::ResamplerQuality::balanced);
    }

    struct Call {
        std::int64_t contextFrameAdjustment = 0;
        bool isLastChunk = false;
        std::optional<bool> flush;
        std::int64_t globalFrameOffset = 0;
        std::optional<std::int64_t> emitAfter;
        std::optional<std::int64_t> override;
        const AsrVocabulary* vocabulary = nullptr;
        const std::set<int>* punctuation = nullptr;
        std::optional<std::int64_t> sequenceLength;
    };

    static TdtHypothesis decode(const std::vector<ScriptedFrame>& frames, TdtDecoderState& state,
                                const Call& call, const ASRConfig& settings = config()) {
        TdtDecoderV3 decoder(settings);
        const auto length = call.sequenceLength.value_or(static_cast<std::int64_t>(frames.size()));
        return decoder.decodeWithTimings(::testing::scriptedEncoderOutput(frames, kHidden), length, length,
                                         *decoder_, *joint_, state, call.contextFrameAdjustment,
                                         call.isLastChunk, call.flush, call.globalFrameOffset, std::nullopt,
                                         call.vocabulary, call.punctuation, call.emitAfter, call.override);
    }

    static float hidden(const TdtDecoderState& state) {
        return static_cast<const float*>(state.hiddenState->dataPointer())[0];
    }

    // Frames that each decide token 100 + f with the given duration class.
    static std::vector<ScriptedFrame> tokenFrames(int count, float durationClass) {
        std::vector<ScriptedFrame> frames;
        for (int f = 0; f < count; ++f) frames.push_back({100.0f + f, 0.9f, durationClass, 100.0f + f});
        return frames;
    }

    static inline ::testing::TemporaryDirectory* directory_ = nullptr;
    static inline std::shared_ptr<MLModel> decoder_, joint_;
};

TEST_F(TdtDecoderV3Test, DecodesTokensDurationsAndBlanksAndCarriesTheStateIntoTheNextWindow) {
    const ScriptedFrame blank1{kBlank, 0.9f, 1, kBlank};
    const std::vector<ScriptedFrame> first{
        blank1,
        {3, 1.5f, 2, 3},            // emitted at 1, skips frame 2; probability clamped to 1
        {42, 0.9f, 1, 42},          // never visited
        {kBlank, 0.9f, 0, kBlank},  // a blank of class 0 still moves one frame
        {5, 0.5f, 1, 5},
        {6, 0.25f, 0, 7},           // 6, then 7 at the same frame (second-symbol rule gives it 1)
        {kBlank, 0.9f, 4, kBlank},  // jumps past the end
        blank1,
    };
    TdtDecoderState state = TdtDecoderState::make(2);
    const TdtHypothesis h = decode(first, state, {.globalFrameOffset = 100});
    EXPECT_EQ(h.ySequence, (std::vector<int>{3, 5, 6, 7}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{101, 104, 105, 105}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{2, 1, 0, 1}));
    EXPECT_EQ(h.tokenConfidences, (std::vector<float>{1.0f, 0.5f, 0.25f, 0.25f}));
    EXPECT_FLOAT_EQ(h.score, 2.0f);
    EXPECT_EQ(h.lastToken, 7);
    // Priming on the blank plus one step per emitted token.
    EXPECT_EQ(hidden(state), 5.0f);
    EXPECT_EQ(state.lastToken, 7);
    EXPECT_EQ(state.timeJump, 10 - 8);
    ASSERT_TRUE(state.predictorOutput);
    EXPECT_EQ(static_cast<const float*>(state.predictorOutput->dataPointer())[0], 7.0f);

    // The next window starts at the carried jump, with the cached prediction output (no priming).
    const std::vector<ScriptedFrame> second{
        {11, 0.9f, 1, 11}, {12, 0.9f, 1, 12}, {2, 0.8f, 1, kBlank}, {kBlank, 0.9f, 1, kBlank}};
    const TdtHypothesis next = decode(second, state, {.isLastChunk = true});
    EXPECT_EQ(next.ySequence, (std::vector<int>{2}));
    EXPECT_EQ(next.timestamps, (std::vector<int>{2}));
    EXPECT_EQ(hidden(state), 6.0f);
    EXPECT_EQ(state.lastToken, 2);
    EXPECT_FALSE(state.timeJump);
    EXPECT_FALSE(state.predictorOutput);  // the final flush clears the cache
}

TEST_F(TdtDecoderV3Test, ChoosesTheFirstFrameFromTheCarriedJumpTheAdjustmentAndTheOverride) {
    struct Case {
        std::optional<std::int64_t> timeJump;
        std::int64_t adjustment;
        std::optional<std::int64_t> override;
        int firstFrame;
    };
    const Case cases[] = {
        {0, 0, std::nullopt, 25},
        {3, -1, std::nullopt, 2},
        {1, -5, std::nullopt, 0},
        {std::nullopt, 4, std::nullopt, 4},
        {3, 0, 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstFrame);
        TdtDecoderState state = TdtDecoderState::make(2);
        state.timeJump = c.timeJump;
        const auto h = decode(tokenFrames(40, 4), state,
                              {.contextFrameAdjustment = c.adjustment, .override = c.override});
        ASSERT_FALSE(h.timestamps.empty());
        EXPECT_EQ(h.timestamps.front(), c.firstFrame);
    }
}

TEST_F(TdtDecoderV3Test, ReturnsAtOnceWithoutTouchingTheStateWhenThereIsNothingToDecode) {
    for (const auto& [jump, length] : {std::pair<std::int64_t, std::int64_t>{50, 40}, {0, 1}}) {
        TdtDecoderState state = TdtDecoderState::make(2);
        state.timeJump = jump;
        state.lastToken = 9;
        const auto h = decode(tokenFrames(40, 1), state, {.sequenceLength = length});
        EXPECT_TRUE(h.ySequence.empty());
        EXPECT_FALSE(h.lastToken);
        ASSERT_TRUE(h.decState);
        EXPECT_EQ(state.timeJump, jump);
        EXPECT_EQ(hidden(state), 0.0f);  // no prediction step ran
    }
}

TEST_F(TdtDecoderV3Test, LimitsSymbolsPerFrameAndTokensPerWindow) {
    struct Case {
        std::int64_t maxSymbols;
        float durationClass;
        std::vector<int> frames;
    };
    const Case cases[] = {
        {10, 1, {0, 1, 2, 3, 4}},  // the last frame's jump reaches the end: not emitted
        {1, 1, {0, 2, 4}},         // one symbol per frame forces the index one past the jump
        // A token that stays where it is moves on by one, and at the last frame there is nowhere to
        // go: that frame's token comes once, not again and again up to the window's cap.
        {1, 0, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxSymbols);
        TdtDecoderState state = TdtDecoderState::make(2);
        const auto h = decode(tokenFrames(6, c.durationClass), state, {}, config(c.maxSymbols));
        EXPECT_EQ(h.timestamps, c.frames);
    }

    // Two symbols at one frame: the second is forced on by one, then the cap skips a frame.
    TdtDecoderState state = TdtDecoderState::make(2);
    const std::vector<ScriptedFrame> twice{
        {5, 0.9f, 0, 6}, {20, 0.9f, 1, 20}, {21, 0.9f, 1, 21}, {22, 0.9f, 1, 22}, {kBlank, 0.9f, 1, kBlank}};
    const auto h = decode(twice, state, {}, config(2));
    EXPECT_EQ(h.ySequence, (std::vector<int>{5, 6, 21, 22}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{0, 0, 2, 3}));

    TdtDecoderState capped = TdtDecoderState::make(2);
    const auto limited = decode(tokenFrames(6, 1), capped, {}, config(10, 2));
    EXPECT_EQ(limited.ySequence, (std::vector<int>{100, 101}));
    EXPECT_EQ(capped.timeJump, 3 - 6);  // the pending third token's next index minus the frame count
    EXPECT_EQ(capped.lastToken, 101);
}

TEST_F(TdtDecoderV3Test, SuppressesTokensBeforeTheEmitFrameButStillFeedsThem) {
    std::vector<ScriptedFrame> frames(12, ScriptedFrame{kBlank, 0.9f, 1, kBlank});
    frames[5] = {30, 0.9f, 1, 30};
    frames[10] = {31, 0.9f, 1, 31};
    TdtDecoderState state = TdtDecoderState::make(2);
    const auto h = decode(frames, state, {.globalFrameOffset = 90, .emitAfter = 100});
    EXPECT_EQ(h.suppressedTokens, (std::vector<int>{30}));
    EXPECT_EQ(h.suppressedTimestamps, (std::vector<int>{95}));
    EXPECT_EQ(h.ySequence, (std::vector<int>{31}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{100}));
    EXPECT_EQ(h.lastToken, 31);
    EXPECT_EQ(hidden(state), 3.0f);
}

TEST_F(TdtDecoderV3Test, FlushesOnlyWhatAnInteriorWindowMayKeepAndClearsTheCacheAfterPunctuation) {
    // The last frame decides a token whose jump reaches the end: the main loop never emits it.
    std::vector<ScriptedFrame> frames(4, ScriptedFrame{kBlank, 0.9f, 1, kBlank});
    frames[3] = {40, 0.9f, 1, kBlank};
    const AsrVocabulary vocabulary{{40, "\xE2\x96\x81word"}, {41, "s"}};
    TdtDecoderState state = TdtDecoderState::make(2);
    auto h = decode(frames, state, {.vocabulary = &vocabulary});
    EXPECT_TRUE(h.ySequence.empty());

    // Interior flush: a word-start piece stops the flush unemitted...
    state = TdtDecoderState::make(2);
    h = decode(frames, state, {.flush = true, .globalFrameOffset = 10, .vocabulary = &vocabulary});
    EXPECT_TRUE(h.ySequence.empty());
    // ...a continuation piece is emitted at the offset plus the clamped index.
    frames[3] = {41, 0.9f, 1, kBlank};
    state = TdtDecoderState::make(2);
    h = decode(frames, state, {.flush = true, .globalFrameOffset = 10, .vocabulary = &vocabulary});
    EXPECT_EQ(h.ySequence, (std::vector<int>{41}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{13}));

    // A window ending on a punctuation id leaves no cached prediction output.
    const std::set<int> punctuation{50};
    frames = std::vector<ScriptedFrame>(4, ScriptedFrame{kBlank, 0.9f, 1, kBlank});
    frames[1] = {50, 0.9f, 1, 50};
    state = TdtDecoderState::make(2);
    h = decode(frames, state, {.punctuation = &punctuation});
    EXPECT_EQ(h.ySequence, (std::vector<int>{50}));
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_EQ(state.lastToken, 50);
}

TEST_F(TdtDecoderV3Test, ADurationClassOutsideTheBinsEndsTheDecode) {
    TdtDecoderState state = TdtDecoderState::make(2);
    try {
        decode({{3, 0.9f, 7, 3}, {3, 0.9f, 1, 3}}, state, {});
        FAIL() << "expected an error";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: Duration bin index out of range: 7");
    }
}

TEST_F(TdtDecoderV3Test, FrenchHintReplacesABlocklistedLabelWithTheBestLatinCandidate) {
    const AsrVocabulary vocabulary{
        {506, "\xE2\x96\x81the"}, {7, "\xE2\x96\x81le"}, {9, "\xD0\xB4"}, {12, "\xE2\x96\x81la"}};
    std::int64_t label = 506;
    float score = 0.9f;
    const std::vector<std::int64_t> ids{506, 9, 7, 12};
    const std::vector<float> logits{3.0f, 2.5f, 1.0f, 2.0f, 0.5f};  // one more logit than ids
    TdtDecoderV3::applyEnglishBlocklist(label, score, ids, logits, vocabulary, 8192);
    EXPECT_EQ(label, 12);
    double sum = 0;
    for (float l : logits) sum += std::exp(l - 3.0);
    EXPECT_NEAR(score, std::exp(2.0 - 3.0) / sum, 1e-6);

    std::int64_t kept = 7;
    float keptScore = 0.4f;
    TdtDecoderV3::applyEnglishBlocklist(kept, keptScore, ids, logits, vocabulary, 8192);
    EXPECT_EQ(kept, 7);
    EXPECT_EQ(keptScore, 0.4f);
}

}  // namespace
}  // namespace aurelon
