// The decoder over real prediction, joint and fused bundles (testing/eou) on the CPU runtime. The
// encoder output is built by hand: feature 0 of a frame is the token the joint emits, feature 1 the
// token it emits instead when feature 0 was the last token (blank 1026 for both on a silent frame).

#include "aurelon/asr/parakeet/streaming/eou/RnntDecoder.h"

#include <gtest/gtest.h>

#include <random>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/eou/EouModelSet.h"

namespace aurelon {
namespace {

namespace te = testing::eou;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr std::int32_t kBlank = RnntDecoder::blankId;
constexpr std::int32_t kEou = RnntDecoder::eouId;

// Both defaults must be blank. A fresh decoder has blank as its last token, which equals first, so
// the joint would take second; any other value there would make the frame emit. With {17, 18}, a
// decoder whose last token is not 17 emits 17 and then 18.
struct Frame {
    std::int32_t first = kBlank;
    std::int32_t second = kBlank;
};
const Frame kSilent{};

// Writes three model sets into one temporary directory and loads the bundles that the tests share.
// folder is declared before the models, so it exists when the constructor body writes into it and
// is destroyed after they are released.
struct Sets {
    testing::TemporaryDirectory folder{"rnnt-decoder"};
    std::shared_ptr<MLModel> decoder, joint, fused, threeStepDecoder, fusedWithoutH;
    Sets() {
        te::ModelSetOptions options;
        options.fused = true;
        te::writeModelSet(folder / "plain", {}, options);
        options.fused = false;
        options.decoderSteps = 3;
        te::writeModelSet(folder / "steps", {}, options);
        // options is reused from set to set, so the step count must go back to one here. Otherwise
        // the third set would differ from the plain one in more than its absent h_out.
        options.decoderSteps = 1;
        options.fused = true;
        options.fusedWithoutHOut = true;
        te::writeModelSet(folder / "noh", {}, options);
        decoder = MLModel::load(folder / "plain" / "decoder.mlmodelc");
        joint = MLModel::load(folder / "plain" / "joint_decision.mlmodelc");
        fused = MLModel::load(folder / "plain" / "decoder_joint_decision_fused.mlmodelc");
        threeStepDecoder = MLModel::load(folder / "steps" / "decoder.mlmodelc");
        fusedWithoutH = MLModel::load(folder / "noh" / "decoder_joint_decision_fused.mlmodelc");
    }
};

// The models are loaded once for the suite, while each test builds its own decoders, so no
// recurrent state passes from one test to the next. sets may be used only between SetUpTestSuite
// and TearDownTestSuite.
class RnntDecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sets = new Sets; }
    static void TearDownTestSuite() {
        delete sets;
        sets = nullptr;
    }

    // Leaving out the third model is what selects the two-model path; fused() passes the same two
    // models and adds the fused one.
    static RnntDecoder reference() { return RnntDecoder(sets->decoder, sets->joint); }
    static RnntDecoder fused() { return RnntDecoder(sets->decoder, sets->joint, sets->fused); }

    // [1, 4, T]: the two tokens of each frame, then the call count and padding (zero here).
    static std::shared_ptr<MLMultiArray> output(const std::vector<Frame>& frames) {
        auto array = MLMultiArray::create({1, te::kSmallWidth, static_cast<std::int64_t>(frames.size())},
                                          MLMultiArrayDataType::float32);
        fill(*array, frames);
        return array;
    }
    // Writes by index rather than by memory offset, so the same frames can fill a contiguous array
    // or a strided one. Features from 2 on are left untouched.
    static void fill(MLMultiArray& array, const std::vector<Frame>& frames) {
        for (std::size_t t = 0; t < frames.size(); ++t) {
            const auto f = static_cast<std::int64_t>(t);
            array.setValue({0, 0, f}, frames[t].first);
            array.setValue({0, 1, f}, frames[t].second);
        }
    }

    static inline Sets* sets = nullptr;
};

// Covers the cap of maxSymbolsPerStep and the step count. Frame 0 is {17, 17}: blank is the last
// token, so 17 comes first, and then 17 equals the last token and feature 1 gives 17 again. Frame
// 1 emits 18 and then meets blank. The steps are 2 + 2 + 1 + 2 + 2 = 9.
TEST_F(RnntDecoderTest, EmitsUpToTwoTokensPerFrameOnBothPaths) {
    const std::vector<Frame> frames{{17, 17}, {18, kBlank}, kSilent, {19, 20}, {21, 21}};
    for (bool useFused : {false, true}) {
        SCOPED_TRACE(useFused ? "fused" : "reference");
        RnntDecoder decoder = useFused ? fused() : reference();
        EXPECT_EQ(decoder.usesFusedModel(), useFused);
        const DecodeResult result = decoder.decodeWithEOU(*output(frames), 0, 0, std::nullopt);
        // Frames 0 and 4 would go on emitting: the decoder moves on after the second token.
        EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{17, 17, 18, 19, 20, 21, 21}));
        EXPECT_EQ(result.tokenFrames, (std::vector<std::int64_t>{0, 0, 1, 3, 3, 4, 4}));
        EXPECT_FALSE(result.eouDetected);
        EXPECT_EQ(decoder.lastToken(), 21);
        // Two steps on every frame but the silent one: two predictions each on the reference path,
        // one on the fused.
        EXPECT_EQ(decoder.statistics().steps, 9);
        EXPECT_EQ(decoder.statistics().modelCalls, useFused ? 9 : 18);
    }
}

// Checks that the end token stops the call wherever it appears, stays out of the result, and
// leaves 17 as the last token, so that the same decoder can go straight on with another call.
TEST_F(RnntDecoderTest, TheEndOfUtteranceTokenEndsTheCallWithoutAdvancingTheState) {
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::vector<std::int64_t> tokens, tokenFrames;
    };
    // In the first case frame 1 opens with the end token, so the 18 on frame 2 is not reached. In
    // the second, 17 is emitted and becomes the last token, which makes the next decision on the
    // same frame read feature 1, the end token.
    const Case cases[] = {
        {"first step", {{17, kBlank}, {kEou, kBlank}, {18, kBlank}}, {17}, {0}},
        {"second step", {{17, kEou}, {18, kBlank}}, {17}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RnntDecoder decoder = reference();
        const DecodeResult result = decoder.decodeWithEOU(*output(c.frames), 0, 0, std::nullopt);
        EXPECT_TRUE(result.eouDetected);
        EXPECT_EQ(result.tokenIds, c.tokens);
        EXPECT_EQ(result.tokenFrames, c.tokenFrames);
        EXPECT_EQ(decoder.lastToken(), 17);
        // The state is the one of the last real token: after 17 the joint turns to 18.
        const DecodeResult next = decoder.decodeWithEOU(*output({{17, 18}}), 0, 0, std::nullopt);
        // The assertion must stop the test here, since front() on an empty vector is undefined.
        // Only the first token is compared because it shows which state the call began from; after
        // 18 the last token no longer equals feature 0, so the frame emits 17 as well.
        ASSERT_FALSE(next.tokenIds.empty());
        EXPECT_EQ(next.tokenIds.front(), 18);
        // The next call may end at once, with no tokens.
        const DecodeResult ended =
            decoder.decodeWithEOU(*output({{kEou, kBlank}, {19, kBlank}}), 0, 0, std::nullopt);
        EXPECT_TRUE(ended.eouDetected);
        EXPECT_TRUE(ended.tokenIds.empty());
    }
}

// A blank decision must discard the state that the prediction returned with it, even though the
// model has run.
TEST_F(RnntDecoderTest, ABlankLeavesTheStateAsItWas) {
    RnntDecoder decoder = reference();
    decoder.decodeWithEOU(*output({{17, kBlank}}), 0, 0, std::nullopt);
    const RnntDecoder::State before = decoder.state();
    const DecodeResult result =
        decoder.decodeWithEOU(*output({kSilent, {17, kBlank}, kSilent}), 0, 0, std::nullopt);
    // The same token on a later frame is the last token, so the joint chooses blank for it as well.
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_EQ(decoder.lastToken(), 17);
    // Compares the shared pointers and not the values: the decoder must still hold the very same
    // arrays, so a new array with equal contents would fail here.
    EXPECT_EQ(decoder.hState(), before.hState);
    EXPECT_EQ(decoder.cState(), before.cState);
}

// The decoded range runs from skip up to the smaller of the valid length and T, here 4. Each token
// occurs once, so the expected lists show directly which frames were read.
TEST_F(RnntDecoderTest, DecodesOnlyTheValidFramesFromTheFirstOneAsked) {
    const std::vector<Frame> frames{{10, kBlank}, {11, kBlank}, {12, kBlank}, {13, kBlank}};
    struct Case {
        std::int64_t skip;
        std::optional<std::int64_t> valid;
        std::vector<std::int64_t> tokens, tokenFrames;
    };
    // With skip 1 and valid length 3, frames 1 and 2 are decoded and reported as 1 and 2, not as 0
    // and 1: positions count from the start of the output, not from the skip. A valid length of 99
    // is cut to 4, and a skip at or past the end gives an empty range, not an error.
    const Case cases[] = {
        {0, std::nullopt, {10, 11, 12, 13}, {0, 1, 2, 3}},
        {0, 99, {10, 11, 12, 13}, {0, 1, 2, 3}},
        {0, 2, {10, 11}, {0, 1}},
        {1, 3, {11, 12}, {1, 2}},
        {0, 0, {}, {}},
        {2, 2, {}, {}},
        {4, std::nullopt, {}, {}},
        {9, 99, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.skip) + " " + (c.valid ? std::to_string(*c.valid) : "none"));
        RnntDecoder decoder = reference();
        const DecodeResult result = decoder.decodeWithEOU(*output(frames), 0, c.skip, c.valid);
        EXPECT_EQ(result.tokenIds, c.tokens);
        EXPECT_EQ(result.tokenFrames, c.tokenFrames);
        EXPECT_FALSE(result.eouDetected);
        // An empty range must return before any prediction is made.
        if (c.tokens.empty()) {
            EXPECT_EQ(decoder.statistics().modelCalls, 0);
        }
    }
}

// The two decoders share a joint and differ in whether the prediction output has one step or
// three, so equal results mean that the joint was handed the same step from both.
TEST_F(RnntDecoderTest, PassesOnlyTheLastStepOfAMultiStepPredictionOutput) {
    // With the first (negated) step the joint would read another last token and emit 17 twice.
    const std::vector<Frame> frames{{17, kBlank}, {17, kBlank}, {18, kBlank}};
    RnntDecoder oneStep = reference();
    RnntDecoder threeSteps(sets->threeStepDecoder, sets->joint);
    // Frame 0 emits 17 and then blank. On frame 1 the last token is 17, so feature 1 gives blank
    // at once, and frame 2 emits 18. The second 17 therefore vanishes only if the joint sees the
    // right last token.
    const DecodeResult expected = oneStep.decodeWithEOU(*output(frames), 0, 0, std::nullopt);
    EXPECT_EQ(expected.tokenIds, (std::vector<std::int64_t>{17, 18}));
    // Compares the whole result, so the frames and the end-of-utterance flag must agree as well as
    // the tokens.
    EXPECT_EQ(threeSteps.decodeWithEOU(*output(frames), 0, 0, std::nullopt), expected);
}

// The missing output is noticed after the prediction has succeeded, so this covers a failure
// between running the model and taking over its state.
TEST_F(RnntDecoderTest, AFusedModelWithoutTheHiddenStateFailsAndLeavesTheState) {
    RnntDecoder decoder(sets->decoder, sets->joint, sets->fusedWithoutH);
    const RnntDecoder::State before = decoder.state();
    // A try block is used instead of EXPECT_THROW because the kind, the output name and the
    // message are examined too.
    try {
        decoder.decodeWithEOU(*output({{17, kBlank}}), 0, 0, std::nullopt);
        FAIL() << "decoded without h_out";
    } catch (const RnntDecoderError& error) {
        EXPECT_EQ(error.kind(), RnntDecoderError::Kind::missingOutput);
        EXPECT_EQ(error.outputName(), "h_out");  // "token_id" was there
        EXPECT_EQ(std::string(error.what()), "RNNT decoder missing expected output: h_out");
    }
    EXPECT_EQ(decoder.lastToken(), kBlank);
    EXPECT_EQ(decoder.hState(), before.hState);
    EXPECT_EQ(decoder.cState(), before.cState);
}

TEST_F(RnntDecoderTest, AFailedCallPutsTheStateBackSoTheChunkDecodesAgain) {
    for (bool useFused : {false, true}) {
        SCOPED_TRACE(useFused ? "fused" : "reference");
        RnntDecoder decoder = useFused ? fused() : reference();
        // Moves the decoder off its starting state first. With 16 as the last token, putting the
        // state back can be told apart from a reset to blank.
        decoder.decodeWithEOU(*output({{16, kBlank}}), 0, 0, std::nullopt);
        const RnntDecoder::State before = decoder.state();
        // 17 is emitted, then the joint's gather leaves its table on frame 1.
        const auto failing = output({{17, kBlank}, {5000, kBlank}});
        EXPECT_THROW(decoder.decodeWithEOU(*failing, 0, 0, std::nullopt), platform::coreml::MLModelError);
        EXPECT_EQ(decoder.lastToken(), 16);
        EXPECT_EQ(decoder.hState(), before.hState);
        EXPECT_EQ(decoder.cState(), before.cState);
        // Had 17 stayed committed, the joint would now choose blank for it.
        const DecodeResult retry =
            decoder.decodeWithEOU(*output({{17, kBlank}, kSilent}), 0, 0, std::nullopt);
        EXPECT_EQ(retry.tokenIds, (std::vector<std::int64_t>{17}));
    }
}

// Layout and time offset must not affect the decision or the reported frames, so each variant is
// compared with the result of a contiguous output and offset 0.
TEST_F(RnntDecoderTest, ReadsStridedOutputsAndIgnoresTheTimeOffset) {
    const std::vector<Frame> frames{{17, 18}, kSilent, {19, kBlank}};
    RnntDecoder contiguous = reference();
    const DecodeResult expected = contiguous.decodeWithEOU(*output(frames), 0, 0, std::nullopt);
    EXPECT_EQ(expected.tokenIds, (std::vector<std::int64_t>{17, 18, 19}));

    // Frame-major with padding: feature i of frame t at 16 t + 2 i.
    auto strided = MLMultiArray::create({1, te::kSmallWidth, 3}, MLMultiArrayDataType::float32, {64, 2, 16});
    // In this layout, feature 1 of frame 1 lies at element 18, where the contiguous array has it
    // at 3 + 1 = 4. A decoder that ignored the strides would read other values.
    fill(*strided, frames);
    RnntDecoder fromStrided = reference();
    EXPECT_EQ(fromStrided.decodeWithEOU(*strided, 0, 0, std::nullopt), expected);

    // An offset of 500 still gives frames 0, 0 and 2; a caller that wants positions in the stream
    // has to add its own base.
    RnntDecoder offset = reference();
    EXPECT_EQ(offset.decodeWithEOU(*output(frames), 500, 0, std::nullopt), expected);
}

// Feeds both paths the same random chunks. The decoders live outside the loop, so a difference in
// the state carried from one chunk would also show in later ones.
TEST_F(RnntDecoderTest, ReferenceAndFusedPathsDecideAlike) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int> pick(0, 5);
    // Three of the six entries are blank, so about half of the picks are silent. Having just three
    // distinct tokens makes a repeat of the last token common, which is the case where feature 1
    // decides.
    const std::int32_t choices[] = {30, 31, 32, kBlank, kBlank, kBlank};
    RnntDecoder referenceDecoder = reference();
    RnntDecoder fusedDecoder = fused();
    for (int chunk = 0; chunk < 6; ++chunk) {
        std::vector<Frame> frames;
        for (int t = 0; t < 8; ++t) frames.push_back({choices[pick(random)], choices[pick(random)]});
        const auto encoded = output(frames);
        EXPECT_EQ(referenceDecoder.decodeWithEOU(*encoded, 0, 0, std::nullopt),
                  fusedDecoder.decodeWithEOU(*encoded, 0, 0, std::nullopt));
        EXPECT_EQ(referenceDecoder.lastToken(), fusedDecoder.lastToken());
        // The two decoders own separate arrays, so the contents are compared here rather than the
        // pointers.
        EXPECT_EQ(referenceDecoder.hState()->toFloatVector(), fusedDecoder.hState()->toFloatVector());
    }
    // 6 chunks of 8 frames need at least 48 steps even if every frame is blank. More than 48
    // proves that at least one token was emitted, so the comparison was not between empty results.
    EXPECT_GT(referenceDecoder.statistics().steps, 48);
}

// The accepted shape is rank 3 with a batch of one. The shapes cover a missing batch dimension, a
// batch of 2, and an extra leading dimension.
TEST_F(RnntDecoderTest, RefusesEncoderOutputsThatAreNotOneBatchOfFrames) {
    for (const std::vector<std::int64_t>& shape :
         std::vector<std::vector<std::int64_t>>{{4, 3}, {2, 4, 3}, {1, 1, 4, 3}}) {
        RnntDecoder decoder = reference();
        const auto array = MLMultiArray::create(shape, MLMultiArrayDataType::float32);
        try {
            decoder.decodeWithEOU(*array, 0, 0, std::nullopt);
            FAIL() << "decoded an array of rank " << shape.size();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_NE(std::string(error.what()).find("Unexpected encoder output shape ["), std::string::npos);
        }
        // The shape is checked before the first prediction, so a refused output costs no model
        // call.
        EXPECT_EQ(decoder.statistics().modelCalls, 0);
    }
    // A negative skip is an error of the caller and has its own exception type, whereas a skip
    // past the end simply decodes nothing.
    EXPECT_THROW(reference().decodeWithEOU(*output({kSilent}), 0, -1, std::nullopt), std::invalid_argument);
}

TEST_F(RnntDecoderTest, APredictionOutputOfAnotherRankIsAClearError) {
    // A prediction network whose "decoder" output is [1, 640]: handed on, and refused by the joint.
    testing::BundleWriter writer(sets->folder / "flat" / "decoder.mlmodelc");
    // The hidden state is reshaped to [1, 640] for the decoder output, while h_out and c_out keep
    // their rank of 3. The rank of decoder is thus the one thing that the next model can object
    // to.
    writer.program(R"(program(1.3)
{
    func main<ios17>(tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [1, 1, 640]> h_in, tensor<fp32, [1, 1, 640]> c_in) {
        tensor<fp32, [1, 640]> decoder = reshape(x = h_in, shape = tensor<int32, [2]>([1, 640]))[name = string("decoder")];
        tensor<fp32, [1, 1, 640]> h_out = identity(x = h_in)[name = string("h_out")];
        tensor<fp32, [1, 1, 640]> c_out = identity(x = c_in)[name = string("c_out")];
    } -> (decoder, h_out, c_out);
})");
    writer.write();
    RnntDecoder decoder(MLModel::load(writer.path()), sets->joint);
    // The prediction step itself succeeds and returns new states before the joint fails, so the
    // arrays compared at the end show that these were not kept.
    const RnntDecoder::State before = decoder.state();
    try {
        decoder.decodeWithEOU(*output({{17, kBlank}}), 0, 0, std::nullopt);
        FAIL() << "decoded a flat prediction output";
    } catch (const platform::coreml::MLModelError& error) {
        EXPECT_EQ(error.code(), platform::coreml::MLModelError::Code::featureType);
        EXPECT_NE(std::string(error.what()).find("decoder_step"), std::string::npos) << error.what();
    }
    EXPECT_EQ(decoder.hState(), before.hState);
}

// 2^40 times 2^40 is 2^80, which does not fit a 64-bit element count, and a negative dimension has
// no size at all. Both must surface as a model error that the caller can catch.
TEST_F(RnntDecoderTest, ZeroStatesThatCannotBeMadeAreThrown) {
    const auto state = RnntDecoder::makeZeroState(1, 640);
    EXPECT_EQ(state->shape(), (std::vector<std::int64_t>{1, 1, 640}));
    EXPECT_THROW(RnntDecoder::makeZeroState(1LL << 40, 1LL << 40), platform::coreml::MLModelError);
    EXPECT_THROW(RnntDecoder::makeZeroState(-1, 640), platform::coreml::MLModelError);
}

}  // namespace
}  // namespace aurelon
