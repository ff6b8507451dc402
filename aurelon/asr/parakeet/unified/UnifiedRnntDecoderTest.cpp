/*
 * Runs the decoder on small scripted models written to a temporary folder, where the encoder
 * frames themselves spell the tokens the joint network is to answer. The tests build frames with
 * encoded(), get a decoder from the fixture, and compare the emissions with a written-out list.
 * They then read the committed state, with tokenIn() for the tokens the prediction network was fed
 * or with values() for an exact before-and-after comparison. Two tests at the end check copy and
 * isContiguous on plain arrays, without models.
 */
#include "aurelon/asr/parakeet/unified/UnifiedRnntDecoder.h"

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/unified/UnifiedModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tu = testing::unified;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Emission = UnifiedRnntDecoder::Emission;
using Range = UnifiedRnntDecoder::FrameRange;

constexpr std::int64_t kBlank = tu::kParakeetBlank;

// One encoder frame as the scripted joint reads it: first token, second token, probability.
struct Frame {
    std::int64_t first = kBlank;
    std::int64_t second = kBlank;
    float prob = 0;
};
// With blank as the second id, the frame yields this token once and then lets the decoder move on.
Frame token(std::int64_t id, float prob = 0.5f) {
    return {id, kBlank, prob};
}
// Both ids are blank, so the decoder emits nothing on this frame.
const Frame silence{};

// A contiguous [1, 4, T] encoder output of these frames.
std::shared_ptr<MLMultiArray> encoded(const std::vector<Frame>& frames) {
    // Each field has a row of T values, so field c of frame t lies at c * T + t. With six frames,
    // the second id of frame 4 is at 1 * 6 + 4 = 10. The fourth row is not written here.
    const auto T = static_cast<std::int64_t>(frames.size());
    auto array = MLMultiArray::create({1, tu::kSmallWidth, T}, MLMultiArrayDataType::float32);
    float* data = array->data<float>();
    for (std::int64_t t = 0; t < T; ++t) {
        data[0 * T + t] = static_cast<float>(frames[static_cast<std::size_t>(t)].first);
        data[1 * T + t] = static_cast<float>(frames[static_cast<std::size_t>(t)].second);
        data[2 * T + t] = frames[static_cast<std::size_t>(t)].prob;
    }
    return array;
}

// The token whose bits the scripted prediction network wrote into a state layer.
std::int64_t tokenIn(const MLMultiArray& state, std::int64_t layer) {
    // A positive element is a 1 bit, anything else a 0 bit. Token 9 shows as positive elements 0
    // and 3, read back as 1 + 8. A zero state reads as 0.
    std::int64_t token = 0;
    for (int bit = 0; bit < testing::streaming::kTokenBits; ++bit)
        if (state.value({layer, 0, bit}) > 0) token |= std::int64_t{1} << bit;
    return token;
}

// The result is a copy, which matters because decode overwrites the state arrays in place; a saved
// pointer would show the new values on both sides of a comparison.
std::vector<float> values(const MLMultiArray& array) {
    return array.toFloatVector();
}

class UnifiedRnntDecoderTest : public ::testing::Test {
protected:
    // The prediction and joint networks of a scripted set written with these options.
    UnifiedRnntDecoder decoder(tu::ModelSetOptions options = {},
                               std::optional<UnifiedConfig> config = std::nullopt, bool backings = true) {
        // Every call writes a folder of its own (set0, set1, ...), so one test can hold several
        // decoders with different model options.
        const fs::path folder = tmp / ("set" + std::to_string(sets++));
        tu::writeModelSet(folder, {}, options);
        const auto names = tu::fileNamesOf(options);
        // The decoder cannot be copied or moved, so it has to be built directly in the return
        // expression; a named local would not compile.
        return UnifiedRnntDecoder(MLModel::load(folder / names.decoder),
                                  MLModel::load(folder / names.jointDecision),
                                  config.value_or(UnifiedConfig::parakeetUnified320ms()), backings);
    }

    testing::TemporaryDirectory tmp{"unified-decoder"};
    int sets = 0;
};

// The range 0 ..< 5 with offset 100 gives 7 on frame 1 (101), nothing for the repeated 7 on frame
// 2, and 8 and 9 both on frame 4 (104). The 3 on frame 5 lies outside the first range and is left
// for the second call.
TEST_F(UnifiedRnntDecoderTest, EmitsEachTokenOnceAndNumbersFramesGlobally) {
    auto d = decoder();
    EXPECT_EQ(d.lastToken(), kBlank);
    const auto frames = encoded({silence, token(7, 0.25f), token(7), silence, {8, 9, 0.5f}, token(3)});
    EXPECT_EQ(d.decode(*frames, {0, 5}, 100),
              (std::vector<Emission>{{7, 101, 0.25f}, {8, 104, 0.5f}, {9, 104, 0.5f}}));
    // The held 7 does not come again; the state before the last token (8) is committed with 9 as the
    // last token; layer 1 keeps the token fed before.
    EXPECT_EQ(d.lastToken(), 9);
    // Emitting 9 committed the state reached by feeding 8. The state that follows 9 is not kept;
    // the next call rebuilds it by feeding 9 again.
    EXPECT_EQ(tokenIn(*d.hState(), 0), 8);
    EXPECT_EQ(tokenIn(*d.hState(), 1), 7);
    EXPECT_EQ(tokenIn(*d.cState(), 0), 8);
    // The next call goes on from there: 3 on frame 5.
    EXPECT_EQ(d.decode(*frames, {5, 6}, 100), (std::vector<Emission>{{3, 105, 0.5f}}));
    EXPECT_EQ(d.lastToken(), 3);
    // Emitting 3 committed the state that follows 9, so layer 0 has moved from 8 to 9.
    EXPECT_EQ(tokenIn(*d.hState(), 0), 9);
}

TEST_F(UnifiedRnntDecoderTest, AnEmptyRangeRunsThePredictionNetworkOnceAndKeepsTheState) {
    auto d = decoder();
    const auto frames = encoded({token(5), token(6)});
    d.decode(*frames, {0, 2}, 0);
    // Taken as copies before the empty call, so the comparisons below would show any write to the
    // state.
    const auto h = values(*d.hState()), c = values(*d.cState());
    const auto before = d.statistics();
    EXPECT_TRUE(d.decode(*frames, {1, 1}, 0).empty());
    // The one extra prediction feeds the last token, 6, again. There is no frame to ask about, so
    // the joint count stands still, and without an emission the new state is never copied.
    EXPECT_EQ(d.statistics().decoderCalls, before.decoderCalls + 1);
    EXPECT_EQ(d.statistics().jointCalls, before.jointCalls);
    EXPECT_EQ(values(*d.hState()), h);
    EXPECT_EQ(values(*d.cState()), c);
    EXPECT_EQ(d.lastToken(), 6);
}

// Frame 0 never reaches a blank, so only the limit ends it. A limit of 10 gives ten 4s and then
// the 6 of frame 1, eleven in all; a limit of 3 gives three 4s and the 6; a limit of 0 gives
// nothing.
TEST_F(UnifiedRnntDecoderTest, StopsAFrameAfterMaxSymbols) {
    struct Case {
        std::int64_t maxSymbols;
        std::size_t emissions;
    };
    for (const Case c : {Case{10, 11}, Case{3, 4}, Case{0, 0}}) {
        SCOPED_TRACE(c.maxSymbols);
        // Only the symbol limit differs between the cases.
        const UnifiedConfig config(70, 2, 2, 16000, 1280, 128, 2, 640, std::nullopt, c.maxSymbols, true,
                                   UnifiedModelFamily::parakeetEnglish());
        auto d = decoder({}, config);
        // An equal pair keeps emitting; the next frame starts afresh.
        const auto emissions = d.decode(*encoded({{4, 4, 0.5f}, token(6)}), {0, 2}, 0);
        ASSERT_EQ(emissions.size(), c.emissions);
        for (std::size_t i = 0; i < emissions.size(); ++i) {
            // The final emission is the 6 from frame 1; the ones before it are 4s from frame 0.
            const bool last = i + 1 == emissions.size() && c.maxSymbols > 0;
            EXPECT_EQ(emissions[i], (Emission{last ? 6 : 4, last ? 1 : 0, 0.5f})) << i;
        }
        if (c.maxSymbols == 0) {
            // The symbol loop is never entered, so the joint network is not asked even once.
            EXPECT_EQ(d.statistics().jointCalls, 0);
        }
    }
}

TEST_F(UnifiedRnntDecoderTest, ReadsEveryTokenAndProbabilityForm) {
    struct Case {
        const char* name;
        tu::TokenIdType tokenType;
        bool prob, fp16Prob;
        float expected;
    };
    // The int32 ids take the direct read in firstToken, the float ids its whole-number check. The
    // 1000 and 0.625 (5/8) are exact in half precision too, so the emissions can be compared for
    // equality.
    const Case cases[] = {
        {"int32 with fp32 prob", tu::TokenIdType::int32, true, false, 0.625f},
        {"fp32 token id", tu::TokenIdType::float32, true, false, 0.625f},
        {"fp16 token id and prob", tu::TokenIdType::float16, true, true, 0.625f},
        {"no token_prob", tu::TokenIdType::int32, false, false, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tu::ModelSetOptions options;
        options.tokenIdType = c.tokenType;
        options.tokenProb = c.prob;
        options.fp16TokenProb = c.fp16Prob;
        auto d = decoder(options);
        EXPECT_EQ(d.decode(*encoded({silence, token(1000, 0.625f), {11, 12, 0.625f}}), {0, 3}, 0),
                  (std::vector<Emission>{{1000, 1, c.expected}, {11, 2, c.expected}, {12, 2, c.expected}}));
        // A model without the output has no buffer for it either, and its emissions carry
        // probability 0.
        EXPECT_EQ(d.jointOutputBuffers().count("token_prob"), c.prob ? 1u : 0u);
    }
}

TEST_F(UnifiedRnntDecoderTest, ReadsEncoderOutputThroughItsStrides) {
    const std::vector<Frame> frames{silence, token(21), silence, {22, 23, 0.5f}, token(24)};
    const auto T = static_cast<std::int64_t>(frames.size());
    // Time-major storage with a gap after every frame: strides [.., 1, 6] for [1, 4, T].
    std::vector<float> storage(static_cast<std::size_t>(6 * T), -7.0f);
    // Field c of frame t lies at 6 * t + c, so the second id of frame 3 is at 19. Slots 4 and 5 of
    // each frame keep the -7 filler, which a read with the wrong strides would run into.
    for (std::int64_t t = 0; t < T; ++t) {
        storage[static_cast<std::size_t>(6 * t + 0)] =
            static_cast<float>(frames[static_cast<std::size_t>(t)].first);
        storage[static_cast<std::size_t>(6 * t + 1)] =
            static_cast<float>(frames[static_cast<std::size_t>(t)].second);
        storage[static_cast<std::size_t>(6 * t + 2)] = frames[static_cast<std::size_t>(t)].prob;
        storage[static_cast<std::size_t>(6 * t + 3)] = 0.0f;
    }
    auto strided =
        MLMultiArray::wrap(storage.data(), {1, 4, T}, MLMultiArrayDataType::float32, {6 * T, 1, 6});
    auto fp16 = MLMultiArray::create({1, 4, T}, MLMultiArrayDataType::float16);
    const auto contiguous = encoded(frames);
    // Copied by element index, so the half-precision array holds the same frames but sends
    // extractEncoderStep through its converting branch.
    for (std::int64_t i = 0; i < contiguous->count(); ++i) fp16->setValue(i, contiguous->value(i));

    // Each layout gets a new decoder, because a used one would start from the state and last token
    // of the previous run.
    auto reference = decoder();
    const auto expected = reference.decode(*contiguous, {0, T}, 3);
    // The four are 21, 22, 23 and 24. Without this check, layouts that all decoded to nothing
    // would also compare equal.
    ASSERT_EQ(expected.size(), 4u);
    auto d = decoder();
    EXPECT_EQ(d.decode(*strided, {0, T}, 3), expected);
    auto half = decoder();
    EXPECT_EQ(half.decode(*fp16, {0, T}, 3), expected);
}

TEST_F(UnifiedRnntDecoderTest, ModelsWriteIntoTheSameOutputArraysEveryCall) {
    auto d = decoder();
    // These are copies of the maps, but their entries are shared pointers. Comparing the maps
    // later therefore tests that the arrays are the same objects, not that their contents match.
    const auto decoderBuffers = d.decoderOutputBuffers();
    const auto jointBuffers = d.jointOutputBuffers();
    // One array each for "decoder", "h_out" and "c_out".
    ASSERT_EQ(decoderBuffers.size(), 3u);
    EXPECT_EQ(decoderBuffers.at("decoder")->shape(), (std::vector<std::int64_t>{1, 640, 1}));
    EXPECT_EQ(decoderBuffers.at("h_out")->shape(), (std::vector<std::int64_t>{2, 1, 640}));
    EXPECT_EQ(jointBuffers.at("token_id")->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(jointBuffers.at("token_prob")->shape(), (std::vector<std::int64_t>{1, 1, 1}));
    const auto frames = encoded({token(30), token(31), silence, token(32)});
    d.decode(*frames, {0, 2}, 0);
    d.decode(*frames, {2, 4}, 0);
    // The very arrays, written by the last predictions: the prediction network was last fed 32, the
    // joint last answered the blank of the frame after it.
    EXPECT_EQ(d.decoderOutputBuffers(), decoderBuffers);
    EXPECT_EQ(d.jointOutputBuffers(), jointBuffers);
    // The second call feeds 31 again, passes the silence, emits 32 and feeds it. The buffer thus
    // holds the state after 32, one token ahead of the committed state.
    EXPECT_EQ(tokenIn(*decoderBuffers.at("h_out"), 0), 32);
    EXPECT_EQ(tokenIn(*decoderBuffers.at("h_out"), 1), 31);
    EXPECT_EQ(jointBuffers.at("token_id")->data<std::int32_t>()[0], kBlank);

    // Without backings the models allocate and the result is the same.
    auto fresh = decoder({}, std::nullopt, false);
    EXPECT_TRUE(fresh.decoderOutputBuffers().empty());
    EXPECT_TRUE(fresh.jointOutputBuffers().empty());
    // A new decoder is needed here, since d has already consumed these frames and would start from
    // token 32.
    auto again = decoder();
    EXPECT_EQ(fresh.decode(*frames, {0, 4}, 0), again.decode(*frames, {0, 4}, 0));
    EXPECT_EQ(values(*fresh.hState()), values(*again.hState()));
}

TEST_F(UnifiedRnntDecoderTest, AFailedCallDiscardsItsEmissionsAndKeepsTheState) {
    auto d = decoder();
    // One successful token first, so that the state to be preserved is not simply the initial
    // zeros and blank.
    d.decode(*encoded({token(40)}), {0, 1}, 0);
    const auto h = values(*d.hState()), c = values(*d.cState());
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::string message;  // empty: an error of the runtime
    };
    // In the first case 41 and 42 are already emitted, and the work state has advanced, when the
    // joint network throws on the third frame. In the second the joint network answers an id
    // beyond the vocabulary, and feeding it to the prediction network fails after the emission was
    // recorded.
    const Case cases[] = {
        {"joint fails after emissions", {token(41), token(42), token(tu::kFailJointToken)}, ""},
        {"prediction network cannot take the token",
         {token(41), token(tu::vocabularySize(tu::Family::parakeet) + 10)},
         ""},
    };
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.name);
        const auto frames = encoded(c0.frames);
        // These errors come from the runtime and pass through decode unchanged, so only the common
        // base class is expected.
        EXPECT_THROW(d.decode(*frames, {0, static_cast<std::int64_t>(c0.frames.size())}, 0), std::exception);
        // Still 40, although the failed call had got past 41 by then.
        EXPECT_EQ(d.lastToken(), 40);
        EXPECT_EQ(values(*d.hState()), h);
        EXPECT_EQ(values(*d.cState()), c);
    }
    // A state the prediction network returns in another layout is refused on the first emission.
    for (const auto& [fp16, single] : {std::pair{true, false}, std::pair{false, true}}) {
        // One option changes the element type of the returned state, the other its shape; copy
        // refuses both with the same message.
        tu::ModelSetOptions options;
        options.fp16StateOutputs = fp16;
        options.singleLayerStateOutputs = single;
        auto odd = decoder(options);
        const auto before = values(*odd.hState());
        EXPECT_TRUE(odd.decode(*encoded({silence}), {0, 1}, 0).empty());  // blanks never copy
        try {
            odd.decode(*encoded({token(50)}), {0, 1}, 0);
            ADD_FAILURE() << "decoded";
        } catch (const ASRError& error) {
            // what() carries a prefix before the text given to processingFailed; the other tests
            // compare detail(), which is without it.
            EXPECT_STREQ(error.what(),
                         "ASR processing failed: Unified decoder state has an unexpected layout");
        }
        EXPECT_EQ(odd.lastToken(), kBlank);
        EXPECT_EQ(values(*odd.hState()), before);
    }
    // Decoding goes on where it was.
    EXPECT_EQ(d.decode(*encoded({token(41)}), {0, 1}, 0), (std::vector<Emission>{{41, 0, 0.5f}}));
}

TEST_F(UnifiedRnntDecoderTest, RefusesEncoderOutputItCannotRead) {
    auto d = decoder();
    struct Case {
        std::shared_ptr<MLMultiArray> array;
        Range range;
        std::string message;
    };
    const auto good = encoded({token(1), token(2)});
    // The arrays fail on rank, on batch size and on zero features. The ranges end past the last
    // frame, start below 0, and run backwards; the last has both bounds within 0 to 2, so only the
    // order test catches it.
    const Case cases[] = {
        {MLMultiArray::create({4, 2}, MLMultiArrayDataType::float32),
         {0, 1},
         "Unified encoder output has an unexpected shape [4, 2]"},
        {MLMultiArray::create({2, 4, 2}, MLMultiArrayDataType::float32),
         {0, 1},
         "Unified encoder output has an unexpected shape [2, 4, 2]"},
        {MLMultiArray::create({1, 0, 2}, MLMultiArrayDataType::float32),
         {0, 1},
         "Unified encoder output has an unexpected shape [1, 0, 2]"},
        {good, {0, 3}, "Unified decoder frames 0..<3 lie outside the 2 encoder frames"},
        {good, {-1, 1}, "Unified decoder frames -1..<1 lie outside the 2 encoder frames"},
        {good, {2, 1}, "Unified decoder frames 2..<1 lie outside the 2 encoder frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            d.decode(*c.array, c.range, 0);
            ADD_FAILURE() << "decoded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error.detail(), c.message);
        }
    }
    // Every refusal came before the first prediction, which is also why the cases can share one
    // decoder.
    EXPECT_EQ(d.statistics().decoderCalls, 0);
}

TEST_F(UnifiedRnntDecoderTest, MissingOutputsAreProcessingFailures) {
    // A prediction network without "c_out" and a joint network without "token_id".
    testing::BundleWriter decoderBundle(tmp / "decoder.mlmodelc");
    // Passes the state h_in through as h_out and returns nothing named "c_out", so step.cOut is
    // null in runDecoder.
    decoderBundle.program(R"(program(1.3)
{
    func main<ios17>(tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [2, 1, 640]> h_in, tensor<fp32, [2, 1, 640]> c_in) {
        tensor<fp32, [1, 1, 640]> top = slice_by_size(x = h_in, begin = tensor<int32, [3]>([0, 0, 0]), size = tensor<int32, [3]>([1, 1, 640]))[name = string("top")];
        tensor<fp32, [1, 640, 1]> decoder = reshape(x = top, shape = tensor<int32, [3]>([1, 640, 1]))[name = string("decoder")];
        tensor<fp32, [2, 1, 640]> h_out = identity(x = h_in)[name = string("h_out")];
    } -> (decoder, h_out);
})");
    testing::BundleWriter jointBundle(tmp / "joint.mlmodelc");
    // Returns only the probability, row 2 of the encoder step.
    jointBundle.program(R"(program(1.3)
{
    func main<ios17>(tensor<fp32, [1, 4, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step) {
        tensor<fp32, [1, 1, 1]> token_prob = slice_by_size(x = encoder_step, begin = tensor<int32, [3]>([0, 2, 0]), size = tensor<int32, [3]>([1, 1, 1]))[name = string("token_prob")];
    } -> (token_prob);
})");
    decoderBundle.write();
    jointBundle.write();
    const fs::path set = tmp / "good";
    // Supplies the working partner in each case, so only one of the two models lacks an output.
    tu::writeModelSet(set, {}, {});
    const auto names = tu::fileNamesOf({});
    const auto config = UnifiedConfig::parakeetUnified320ms();
    struct Case {
        fs::path decoder, joint;
        const char* message;
    };
    const Case cases[] = {
        {tmp / "decoder.mlmodelc", set / names.jointDecision, "Unified decoder failed"},
        {set / names.decoder, tmp / "joint.mlmodelc", "Unified joint decision missing token_id"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Construction succeeds with either incomplete model: buffers are made only for outputs
        // the model describes, and a missing one is noticed when a prediction's result is read.
        UnifiedRnntDecoder d(MLModel::load(c.decoder), MLModel::load(c.joint), config);
        try {
            d.decode(*encoded({token(3)}), {0, 1}, 0);
            ADD_FAILURE() << "decoded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.detail(), c.message);
        }
    }
}

TEST(UnifiedRnntDecoderCopyTest, CopiesMatchingFloatArraysOnly) {
    auto a = MLMultiArray::create({2, 1, 3}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < 6; ++i) a->setValue(i, static_cast<double>(i + 1));
    auto b = MLMultiArray::create({2, 1, 3}, MLMultiArrayDataType::float32);
    UnifiedRnntDecoder::copy(*a, *b);
    EXPECT_EQ(b->toFloatVector(), a->toFloatVector());
    UnifiedRnntDecoder::copy(*a, *a);  // the same array: nothing to do
    // Strided on either side: element by element.
    auto padded = MLMultiArray::create({2, 1, 3}, MLMultiArrayDataType::float32, {8, 8, 1});
    // With strides {8, 8, 1} the first row lies at 0 to 2 and the second at 8 to 10, so a block
    // move of six floats would be wrong.
    UnifiedRnntDecoder::copy(*a, *padded);
    EXPECT_EQ(padded->toFloatVector(), a->toFloatVector());
    auto back = MLMultiArray::create({2, 1, 3}, MLMultiArrayDataType::float32);
    UnifiedRnntDecoder::copy(*padded, *back);
    EXPECT_EQ(back->toFloatVector(), a->toFloatVector());

    // The first differs in shape, the second only in element type. The third holds the same six
    // floats but has rank 2: shapes must match exactly, not just the element count.
    const std::shared_ptr<MLMultiArray> wrong[] = {
        MLMultiArray::create({1, 1, 3}, MLMultiArrayDataType::float32),
        MLMultiArray::create({2, 1, 3}, MLMultiArrayDataType::float16),
        MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32),
    };
    for (const auto& other : wrong) {
        // Tries the unsuitable array as source and as destination, since copy checks both sides.
        for (const bool from : {true, false}) {
            try {
                from ? UnifiedRnntDecoder::copy(*other, *b) : UnifiedRnntDecoder::copy(*b, *other);
                ADD_FAILURE() << "copied " << other->description();
            } catch (const ASRError& error) {
                EXPECT_EQ(error.detail(), "Unified decoder state has an unexpected layout");
            }
        }
    }
    // The refused copies into b wrote nothing.
    EXPECT_EQ(b->toFloatVector(), a->toFloatVector());
}

TEST(UnifiedRnntDecoderCopyTest, ContiguityIgnoresStridesOfSingleElementDimensions) {
    EXPECT_TRUE(
        UnifiedRnntDecoder::isContiguous(*MLMultiArray::create({2, 1, 3}, MLMultiArrayDataType::float32)));
    // The middle dimension has one element, so its stride of 99 is ignored; 3 and 1 are what shape
    // [2, 1, 3] needs.
    EXPECT_TRUE(UnifiedRnntDecoder::isContiguous(
        *MLMultiArray::create({2, 1, 3}, MLMultiArrayDataType::float32, {3, 99, 1})));
    // Rows of 3 that start 4 apart leave a gap of one element.
    EXPECT_FALSE(UnifiedRnntDecoder::isContiguous(
        *MLMultiArray::create({2, 1, 3}, MLMultiArrayDataType::float32, {4, 4, 1})));
    // No gaps here, but the order is wrong: the last dimension steps by 3 where row-major order
    // needs 1.
    EXPECT_FALSE(UnifiedRnntDecoder::isContiguous(
        *MLMultiArray::create({1, 3, 2}, MLMultiArrayDataType::float32, {6, 1, 3})));
}

}  // namespace
}  // namespace aurelon
