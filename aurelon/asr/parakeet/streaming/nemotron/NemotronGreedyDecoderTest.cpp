/*
 * Runs the greedy decoder on small scripted model sets written to a temporary folder and checks
 * tokens, timings, state and call counts. encoded() builds encoder output in which each frame
 * spells the tokens it should produce. The fixture loads one set both as separate networks and
 * with the fused model, so tests can demand the same result from either path. The remaining tests
 * cover argmax, reads through strides, and the errors for missing outputs and wrong shapes.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronGreedyDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aurelon/asr/parakeet/streaming/EncoderCacheManager.h"
#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/nemotron/NemotronModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tn = testing::nemotron;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr std::int32_t kBlank = tn::kBlankId;
constexpr std::int64_t kWidth = 16;  // encoder features of the small sets
const std::string kMarker = "\xE2\x96\x81";

// Frames of encoder output: each frame names its first and second token (blank: nothing to say).
std::shared_ptr<MLMultiArray> encoded(const std::vector<std::pair<std::int32_t, std::int32_t>>& frames,
                                      bool padded = false) {
    // The padded form leaves gaps on both inner axes. For two frames the strides are {336, 21, 3}:
    // steps lie 3 elements apart and feature rows 21 apart, so code that assumed contiguous data
    // would read the wrong elements.
    const auto T = static_cast<std::int64_t>(frames.size());
    auto array = padded ? MLMultiArray::create({1, kWidth, T}, MLMultiArrayDataType::float32,
                                               {kWidth * (T + 5) * 3, (T + 5) * 3, 3})
                        : MLMultiArray::create({1, kWidth, T}, MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < T; ++t) {
        // Feature 0 carries the frame's first token and feature 1 its second; the other features
        // are left as created.
        array->setValue({0, 0, t}, frames[static_cast<std::size_t>(t)].first);
        array->setValue({0, 1, t}, frames[static_cast<std::size_t>(t)].second);
    }
    return array;
}

// The blank in second place ends the frame after one token.
std::pair<std::int32_t, std::int32_t> token(std::int32_t id) {
    return {id, kBlank};
}
const std::pair<std::int32_t, std::int32_t> silence{kBlank, kBlank};

std::vector<double> startTimes(const NemotronChunkDecoding& decoding) {
    std::vector<double> times;
    for (const auto& timing : decoding.tokenTimings) times.push_back(timing.startTime);
    return times;
}

class NemotronGreedyDecoderTest : public ::testing::Test {
protected:
    // The folder "set" holds the separate networks and the fused model side by side, so both
    // decode the same script.
    NemotronGreedyDecoderTest() {
        tn::ModelSetOptions options;
        options.fused = true;
        options.v2Encoder = false;
        tn::writeModelSet(folder / "set", {}, options);
        options.fused = false;
        // This second set has a decoder that returns three steps, used to show that only the first
        // one reaches the joint.
        options.decoderSteps = 3;
        tn::writeModelSet(folder / "steps", {}, options);
        separate = {MLModel::load(folder / "set" / "decoder.mlmodelc"),
                    MLModel::load(folder / "set" / "joint.mlmodelc"), nullptr};
        // Keeps the separate networks next to the fused one, so the call counts below also prove
        // that decoderJoint takes precedence when all three are present.
        fused = separate;
        fused.decoderJoint = MLModel::load(folder / "set" / "decoder_joint.mlmodelc");
    }

    // With the blank as last token, nothing counts as already emitted. start(100) makes the
    // scripted models treat 100 as just said, so a frame that asks for 100 stays silent.
    static NemotronDecoderState start(std::int32_t lastToken = kBlank) {
        return {EncoderCacheManager::createZeroArray({2, 1, 16}, MLMultiArrayDataType::float32),
                EncoderCacheManager::createZeroArray({2, 1, 16}, MLMultiArrayDataType::float32), lastToken};
    }

    testing::TemporaryDirectory folder{"nemotron-decoder"};
    NemotronDecoderModels separate;
    NemotronDecoderModels fused;
    Tokenizer tokenizer{
        Tokenizer::Vocabulary{{100, kMarker + "hello"}, {101, kMarker + "world"}, {102, "!"}}};
};

TEST_F(NemotronGreedyDecoderTest, TimesEveryTokenOfAFrameByTheFrame) {
    // Frame 3 of a chunk whose first frame is stream frame 28 emits two tokens.
    const auto frames = encoded({silence, token(100), silence, {101, 102}, silence});
    for (const auto* models : {&separate, &fused}) {
        SCOPED_TRACE(models->decoderJoint ? "fused" : "separate");
        const auto result = NemotronGreedyDecoder::decode(*models, *frames, start(), kBlank, 28, &tokenizer);
        EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{100, 101, 102}));
        ASSERT_EQ(result.tokenTimings.size(), 3u);
        // Frame 1 of the chunk is stream frame 29. The end is written as start plus 0.08, the way
        // decode() computes it, so that both sides round alike.
        EXPECT_EQ(result.tokenTimings[0],
                  TokenTiming(kMarker + "hello", 100, 29 * 0.08, 29 * 0.08 + 0.08, 1.0f));
        // Both tokens belong to frame 3: (28 + 3) * 0.08 = 2.48, and 0.08 more is 2.56.
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(result.tokenTimings[i].startTime, 2.48);
            EXPECT_DOUBLE_EQ(result.tokenTimings[i].endTime, 2.56);
            EXPECT_EQ(result.tokenTimings[i].confidence, 1.0f);
        }
        EXPECT_EQ(result.tokenTimings[1].token, kMarker + "world");
        EXPECT_EQ(result.tokenTimings[2].token, "!");
        EXPECT_EQ(result.state.lastToken, 102);
        // Two tokens and a blank on frame 3, one token and a blank on frame 1, a blank elsewhere.
        EXPECT_EQ(result.steps, 8);
        // The fused model needs one prediction per decision, the separate networks two: decoder,
        // then joint.
        EXPECT_EQ(result.modelCalls, models->decoderJoint ? 8 : 16);
    }
}

TEST_F(NemotronGreedyDecoderTest, ABlankLeavesTokenAndStateAsTheyWere) {
    // A token held over a blank frame: had the blank moved the state on, the third frame would emit
    // the token again.
    const auto frames = encoded({token(100), silence, token(100), token(101)});
    const auto result = NemotronGreedyDecoder::decode(separate, *frames, start(), kBlank, 0, &tokenizer);
    // Frame 2 asks for 100 while the state still holds 100, so it yields a blank; only frames 0
    // and 3 emit.
    EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{100, 101}));
    EXPECT_EQ(startTimes(result), (std::vector<double>{0.0, 3 * 0.08}));

    // Nothing emitted: the start comes back untouched, arrays included.
    const NemotronDecoderState before = start(100);
    // The second frame asks for the token that the start already holds, so both frames end in a
    // blank.
    const auto blanks = NemotronGreedyDecoder::decode(separate, *encoded({silence, token(100)}), before,
                                                      kBlank, 0, &tokenizer);
    EXPECT_TRUE(blanks.tokenIds.empty());
    EXPECT_EQ(blanks.state.lastToken, 100);
    // Compares pointers, not contents: the very same arrays must come back.
    EXPECT_EQ(blanks.state.hState, before.hState);
    EXPECT_EQ(blanks.state.cState, before.cState);
}

TEST_F(NemotronGreedyDecoderTest, StopsAFrameAfterTenTokens) {
    // A frame whose two tokens are equal keeps emitting until the cap, then the next frame decodes.
    const auto frames = encoded({{100, 100}, token(101)});
    for (const auto* models : {&separate, &fused}) {
        const auto result = NemotronGreedyDecoder::decode(*models, *frames, start(), kBlank, 0, nullptr);
        // Ten tokens from the capped frame plus one from the next. Fatal on failure, because
        // back() and index 9 are read below.
        ASSERT_EQ(result.tokenIds.size(), 11u);
        EXPECT_EQ(std::count(result.tokenIds.begin(), result.tokenIds.end(), 100), 10);
        EXPECT_EQ(result.tokenIds.back(), 101);
        EXPECT_DOUBLE_EQ(result.tokenTimings.back().startTime, 0.08);
        // Index 9 is the tenth token, the last before the cap, and is still timed on frame 0.
        EXPECT_DOUBLE_EQ(result.tokenTimings[9].startTime, 0.0);
        // Without a tokenizer every piece is empty.
        for (const auto& timing : result.tokenTimings) EXPECT_EQ(timing.token, "");
    }
}

TEST_F(NemotronGreedyDecoderTest, FusedAndSeparateModelsDecodeAlike) {
    // Frames 0, 7, 14 up to 35 say one token, cycling through 100, 101 and 102; frames 5, 16, 27
    // and 38 say two, such as 205 and 305. No id directly follows itself, so none is held back as
    // already emitted. The ids from 200 up have no piece in the tokenizer.
    std::vector<std::pair<std::int32_t, std::int32_t>> script;
    for (int t = 0; t < 40; ++t)
        script.push_back(t % 7 == 0    ? std::pair{100 + t % 3, kBlank}
                         : t % 11 == 5 ? std::pair{200 + t, 300 + t}
                                       : silence);
    // Padded, so both paths also have to read the encoder output through its strides.
    const auto frames = encoded(script, true);
    const auto a = NemotronGreedyDecoder::decode(separate, *frames, start(), kBlank, 5, &tokenizer);
    const auto b = NemotronGreedyDecoder::decode(fused, *frames, start(), kBlank, 5, &tokenizer);
    // Without this, two empty results would pass the comparisons that follow.
    EXPECT_FALSE(a.tokenIds.empty());
    EXPECT_EQ(a.tokenIds, b.tokenIds);
    EXPECT_EQ(a.tokenTimings, b.tokenTimings);
    EXPECT_EQ(a.state.lastToken, b.state.lastToken);
    // Each path gets its state arrays from its own model, so contents are compared here instead of
    // pointers.
    EXPECT_EQ(a.state.hState->toFloatVector(), b.state.hState->toFloatVector());
    // The first step of a longer prediction output is the one the joint takes.
    const NemotronDecoderModels steps{MLModel::load(folder / "steps" / "decoder.mlmodelc"),
                                      MLModel::load(folder / "steps" / "joint.mlmodelc"), nullptr};
    EXPECT_EQ(NemotronGreedyDecoder::decode(steps, *frames, start(), kBlank, 5, &tokenizer).tokenIds,
              a.tokenIds);
    // The start state counts: a chunk that begins after the token does not emit it again.
    EXPECT_TRUE(
        NemotronGreedyDecoder::decode(separate, *encoded({token(100)}), start(100), kBlank, 0, nullptr)
            .tokenIds.empty());
}

TEST_F(NemotronGreedyDecoderTest, ChoosesTheLowestPositionAmongEqualScores) {
    const auto logits = MLMultiArray::create({1, 1, 1, 6}, MLMultiArrayDataType::float32);
    // The score 3 stands at positions 1, 3 and 5, with a NaN between the last two that must not
    // disturb the choice.
    const float values[] = {0.5f, 3.0f, -1.0f, 3.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f};
    for (int k = 0; k < 6; ++k) logits->setValue(k, values[k]);
    EXPECT_EQ(NemotronGreedyDecoder::argmax(*logits), 1);
    // A NaN in first place would stick if the search simply began with the first value, since no
    // comparison with NaN is true. With position 1 lowered as well, 3 is the first of the greatest
    // scores.
    logits->setValue(0, std::numeric_limits<float>::quiet_NaN());
    logits->setValue(1, -5.0f);
    EXPECT_EQ(NemotronGreedyDecoder::argmax(*logits), 3);
    // Read in logical order through padded strides.
    const auto strided = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32, {8, 2});
    // Logical position 4 is row 1, column 1, at memory offset 8 + 2 = 10. Walking the first six
    // elements in memory would not reach it.
    for (int k = 0; k < 6; ++k) strided->setValue(k, k == 4 ? 9.0 : 0.0);
    EXPECT_EQ(NemotronGreedyDecoder::argmax(*strided), 4);
    try {
        // The last axis is 0, so there are no scores and argmax has to throw instead of returning
        // position 0.
        NemotronGreedyDecoder::argmax(*MLMultiArray::create({1, 1, 1, 0}, MLMultiArrayDataType::float32));
        FAIL() << "chose from nothing";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    }
}

TEST_F(NemotronGreedyDecoderTest, ReadsStepsThroughTheirStrides) {
    const auto frames = encoded({token(7), {9, 11}}, true);
    const auto step = NemotronGreedyDecoder::extractEncoderStep(*frames, 1);
    EXPECT_EQ(step->shape(), (std::vector<std::int64_t>{1, kWidth, 1}));
    // Frame 1 was spelled {9, 11}, which must arrive as features 0 and 1; encoded() did not write
    // feature 2.
    EXPECT_EQ(step->value(0), 9.0);
    EXPECT_EQ(step->value(1), 11.0);
    EXPECT_EQ(step->value(2), 0.0);
    // Two frames allow indices 0 and 1, so 2 is the first one out of range.
    EXPECT_THROW(NemotronGreedyDecoder::extractEncoderStep(*frames, 2), std::out_of_range);
    const auto out = MLMultiArray::create({1, 4, 3}, MLMultiArrayDataType::float32, {40, 10, 2});
    for (std::int64_t i = 0; i < 4; ++i)
        for (std::int64_t s = 0; s < 3; ++s) out->setValue({0, i, s}, 10 * i + s);
    // Each element holds 10 * i + s, so a value taken from the wrong step would show in its last
    // digit.
    const auto first = NemotronGreedyDecoder::sliceDecoderOutput(*out);
    EXPECT_EQ(first->toFloatVector(), (std::vector<float>{0, 10, 20, 30}));
    // Two axes instead of three fail the shape check before anything is copied.
    EXPECT_THROW(NemotronGreedyDecoder::sliceDecoderOutput(
                     *MLMultiArray::create({4, 3}, MLMultiArrayDataType::float32)),
                 ASRError);
}

TEST_F(NemotronGreedyDecoderTest, NamesTheModelWhoseOutputIsMissing) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; their auto
        // parameter is deduced from this type.
        void (*omit)(tn::ModelSetOptions&);
        bool fused;
        const char* message;
    };
    const Case cases[] = {
        {"no-decoder-out", [](auto& o) { o.omittedDecoderOutputs = {"decoder_out"}; }, false,
         "Decoder failed"},
        {"no-h-out", [](auto& o) { o.omittedDecoderOutputs = {"h_out"}; }, false, "Decoder failed"},
        {"no-c-out", [](auto& o) { o.omittedDecoderOutputs = {"c_out"}; }, false, "Decoder failed"},
        {"no-logits", [](auto& o) { o.omittedJointOutputs = {"logits"}; }, false, "Joint failed"},
        {"fused-no-logits", [](auto& o) { o.omittedFusedOutputs = {"logits"}; }, true,
         "Fused decoder_joint failed"},
        {"fused-no-h", [](auto& o) { o.omittedFusedOutputs = {"h_out"}; }, true,
         "Fused decoder_joint failed"},
        {"fused-no-c", [](auto& o) { o.omittedFusedOutputs = {"c_out"}; }, true,
         "Fused decoder_joint failed"},
    };
    // One silent frame is enough: the outputs of a prediction are checked before the argmax can
    // find a blank.
    const auto frames = encoded({silence});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tn::ModelSetOptions options;
        options.v2Encoder = false;
        options.fused = c.fused;
        c.omit(options);
        // Each case writes its set to a folder of its own name, so no case loads the models of
        // another.
        tn::writeModelSet(folder / c.name, {}, options);
        NemotronDecoderModels models{MLModel::load(folder / c.name / "decoder.mlmodelc"),
                                     MLModel::load(folder / c.name / "joint.mlmodelc"), nullptr};
        // decoderJoint decides which path runs and therefore which message can appear; the other
        // cases leave it null to reach the separate networks.
        if (c.fused) models.decoderJoint = MLModel::load(folder / c.name / "decoder_joint.mlmodelc");
        try {
            NemotronGreedyDecoder::decode(models, *frames, start(), kBlank, 0, nullptr);
            FAIL() << "decoded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error.detail(), c.message);
        }
    }
    // An encoder output that is not [1, D, T] is refused before any prediction.
    const auto two = MLMultiArray::create({2, kWidth, 3}, MLMultiArrayDataType::float32);
    // These models decode properly in the other tests, so the batch of 2 is the only reason to
    // refuse.
    try {
        NemotronGreedyDecoder::decode(separate, *two, start(), kBlank, 0, nullptr);
        FAIL() << "decoded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.detail(), "Unexpected encoder output shape [2, 16, 3]");
    }
    // No frames: nothing to do, not even a model.
    const auto none = MLMultiArray::create({1, kWidth, 0}, MLMultiArrayDataType::float32);
    // The same empty models would raise notInitialized for a chunk with even one frame.
    EXPECT_TRUE(NemotronGreedyDecoder::decode({}, *none, start(), kBlank, 0, nullptr).tokenIds.empty());
}

}  // namespace
}  // namespace aurelon
