/*
 * Runs the array helpers over hand-made arrays in many layouts and element types, and compares the
 * results with values worked out from the logical index. The builders write through logical
 * positions, so one expectation serves row-major, padded and transposed storage alike. Loops over
 * large arrays count mismatches and make one expectation at the end, which keeps a failure
 * readable. The sequence length test is the exception: it writes small models to a temporary
 * folder and loads them.
 */
#include "aurelon/asr/canary/CanaryDecoding.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/canary/CanaryModelSet.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// Builds a [1, n] array. setValue takes the logical index, so the same values can be laid out with
// any strides the caller gives.
ArrayPtr floats(const std::vector<float>& values, std::vector<std::int64_t> strides = {}) {
    const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(values.size())};
    auto array = strides.empty() ? MLMultiArray::create(shape, MLMultiArrayDataType::float32)
                                 : MLMultiArray::create(shape, MLMultiArrayDataType::float32, strides);
    for (std::size_t k = 0; k < values.size(); ++k) array->setValue(static_cast<std::int64_t>(k), values[k]);
    return array;
}

// Copies the bit patterns straight in, without a conversion from float, so subnormals and the
// different not-a-number patterns arrive exactly as written.
ArrayPtr halves(const std::vector<std::uint16_t>& bits) {
    auto array =
        MLMultiArray::create({1, static_cast<std::int64_t>(bits.size())}, MLMultiArrayDataType::float16);
    std::copy(bits.begin(), bits.end(), array->data<std::uint16_t>());
    return array;
}

// Returns the message of the ASRError that body throws, or "<no error>" when it throws nothing.
// Exceptions of other types pass through and fail the test.
std::string failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
        return e.what();
    }
    return "<no error>";
}

TEST(CanaryDecodingTest, ArgmaxTakesTheFirstLargestAndNeverANaN) {
    struct Case {
        const char* name;
        std::vector<float> values;
        std::int64_t index;
    };
    // In "NaN first" the comparisons with not-a-number are false, so -2 and then -1 take over and
    // index 2 wins. In the rows of only NaN or minus infinity nothing rises above the lowest
    // float, so the starting index 0 is the answer.
    const Case cases[] = {
        {"tie keeps the lower index", {1, 3, 3, 2}, 1},
        {"largest last", {-5, -4, -3}, 2},
        {"NaN first", {kNaN, -2, -1, -3}, 2},
        {"NaN where a larger value would be", {0.5f, kNaN, 0.25f}, 0},
        {"only NaN", {kNaN, kNaN}, 0},
        {"all minus infinity", {-kInf, -kInf, -kInf}, 0},
        {"the lowest finite value is no better than the start",
         {std::numeric_limits<float>::lowest(), -kInf},
         0},
        {"infinity wins", {1e30f, kInf, 2e30f}, 1},
        {"a late maximum in a long row",
         [] {
             // As long as the vocabulary (16384). The -0.5 at 700 leads until the very last
             // element, so a scan that stops early or drops its tail returns 700.
             std::vector<float> v(16384, -1.0f);
             v[16383] = 0.0f;
             v[700] = -0.5f;
             return v;
         }(),
         16383},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanaryDecoding::argmax(*floats(c.values)), c.index);
        // The same values in a padded row and as widened halves (where they are halves) agree.
        const auto n = static_cast<std::int64_t>(c.values.size());
        EXPECT_EQ(CanaryDecoding::argmax(*floats(c.values, {n + 7, 1})), c.index);
        // Stores the values two apart, so a reader that ignores the strides would pick up the gaps
        // between them.
        EXPECT_EQ(CanaryDecoding::argmax(*floats(c.values, {1, 2})), c.index);
    }
}

TEST(CanaryDecodingTest, HalfLogitsAreComparedByTheirExactWidenedValues) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> bits;
        std::int64_t index;
    };
    // Minus zero and zero compare equal, so in that row the first holds until 0x0001 beats both at
    // index 2. 0x7BFF is 65504, the largest finite half, and must still lose to infinity.
    const Case cases[] = {
        // 0.99951171875 against 0.9990234375: one unit in the last place apart.
        {"neighbours below one", {0x3BFE, 0x3BFF, 0x3BFE}, 1},
        {"neighbours above minus one", {0xBBFF, 0xBBFE}, 1},
        {"subnormals", {0x0000, 0x0001, 0x0003, 0x0002}, 2},
        {"smallest subnormal against zero and minus zero", {0x8000, 0x0000, 0x0001}, 2},
        {"infinity", {0x7BFF, 0x7C00}, 1},
        {"minus infinity everywhere", {0xFC00, 0xFC00}, 0},
        {"NaN never chosen", {0x7E00, 0xBC00, 0x7C01}, 1},
        {"ties between equal halves", {0x3800, 0x3C00, 0x3C00}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanaryDecoding::argmax(*halves(c.bits)), c.index);
    }
    // Every half against its upper neighbour, both ways round: no two values merge or swap.
    auto pair = halves({0, 0});
    std::uint16_t* bits = pair->data<std::uint16_t>();
    std::int64_t misordered = 0;
    // Negative halves grow as their bits shrink, so the walk counts down from 0xFC00 to 0x8000,
    // steps over to 0x0000 and counts up to 0x7C00. The not-a-number patterns lie outside this
    // range and are not visited.
    for (std::uint32_t lower = 0xFC00; lower != 0x7C00;) {
        // Halves in increasing order: -inf ... -0, then +0 ... +inf.
        const auto upper = static_cast<std::uint16_t>(lower == 0x8000  ? 0x0000
                                                      : lower > 0x8000 ? lower - 1
                                                                       : lower + 1);
        bits[0] = static_cast<std::uint16_t>(lower);
        bits[1] = upper;
        const bool zeros = lower == 0x8000;  // -0 and +0 are equal: the first stays
        // With the larger value second the answer must be 1. A widening that merged two neighbours
        // would turn them into a tie and give 0.
        misordered += CanaryDecoding::argmax(*pair) != (zeros ? 0 : 1);
        bits[0] = upper;
        bits[1] = static_cast<std::uint16_t>(lower);
        // With the larger value first the answer is 0, also for the two zeros. This catches a
        // widening that swaps neighbours.
        misordered += CanaryDecoding::argmax(*pair) != 0;
        lower = upper;
    }
    EXPECT_EQ(misordered, 0);

    // Past the first block of the widening.
    std::vector<std::uint16_t> row(16384, 0xBC00);
    // Index 9000 lies in the block that starts at 17 * 512 = 8704, at place 296. The equal value
    // at 16000 is in a later block and must not replace it, so this covers both the index offset
    // and ties between blocks.
    row[9000] = 0x0001;
    row[16000] = 0x0001;
    EXPECT_EQ(CanaryDecoding::argmax(*halves(row)), 9000);

    // The smallest and the largest subnormal (1 and 1023 times 2^-24), both infinities and an
    // ordinary value: 0x3555 is 0.25 * (1 + 341/1024). The array stays in a named variable because
    // the reader refers to it.
    const auto array = halves({0x0001, 0x03FF, 0x7C00, 0xFC00, 0x3555});
    const auto read = CanaryDecoding::floatReader(*array);
    EXPECT_EQ(read(0), std::ldexp(1.0f, -24));
    EXPECT_EQ(read(1), std::ldexp(1023.0f, -24));
    EXPECT_EQ(read(2), kInf);
    EXPECT_EQ(read(3), -kInf);
    EXPECT_EQ(read(4), 0.333251953125f);
}

TEST(CanaryDecodingTest, FloatReaderWalksTheLogicalShapeThroughAnyStrides) {
    // [2, 3] stored column by column with a gap: element (r, c) at offset r + 5c.
    auto columns = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32, {1, 5});
    auto ints = MLMultiArray::create({2, 3}, MLMultiArrayDataType::int32);
    // A row stride of 4 for 3 columns leaves one unused element after each row, so logical index
    // 4, which is element (1, 1), sits at offset 5. In the column layout above it sits at 1 + 5 =
    // 6.
    auto doubles = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float64, {4, 1});
    for (std::int64_t k = 0; k < 6; ++k) {
        // Steps of 0.5 and 0.25 are exact in single precision, which is why the checks below can
        // ask for equality.
        columns->setValue(k, 10.0 * static_cast<double>(k) + 0.5);
        ints->setValue(k, static_cast<double>(-k));
        doubles->setValue(k, 0.25 * static_cast<double>(k));
    }
    const auto c = CanaryDecoding::floatReader(*columns);
    const auto i = CanaryDecoding::floatReader(*ints);
    const auto d = CanaryDecoding::floatReader(*doubles);
    for (std::int64_t k = 0; k < 6; ++k) {
        EXPECT_EQ(c(k), 10.0f * static_cast<float>(k) + 0.5f) << k;
        EXPECT_EQ(i(k), static_cast<float>(-k)) << k;
        EXPECT_EQ(d(k), 0.25f * static_cast<float>(k)) << k;
    }
    EXPECT_EQ(CanaryDecoding::argmax(*columns), 5);
    // The integers run from 0 down to -5, so the first is the largest; the other two arrays rise
    // and end at 5.
    EXPECT_EQ(CanaryDecoding::argmax(*ints), 0);
    EXPECT_EQ(CanaryDecoding::argmax(*doubles), 5);
}

// Encoder element (0, d, t) holds d * 256 + t (exact in 32-bit floats).
float encoderValue(std::int64_t d, std::int64_t t) {
    // With fewer than 256 frames no two elements share a value, so an element read from the wrong
    // place shows up as a mismatch.
    return static_cast<float>(d * 256 + t);
}

ArrayPtr encoderOutput(std::vector<std::int64_t> strides, std::vector<std::int64_t> shape = {1, 1024, 188},
                       MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array =
        strides.empty() ? MLMultiArray::create(shape, type) : MLMultiArray::create(shape, type, strides);
    for (std::int64_t d = 0; d < shape[1]; ++d)
        for (std::int64_t t = 0; t < shape[2]; ++t) {
            // A half holds whole numbers exactly only up to 2048, so this type gets a pattern that
            // stays within 0 ... 255 and repeats every 16 units and frames.
            const float v = type == MLMultiArrayDataType::float16 ? static_cast<float>((d % 16) * 16 + t % 16)
                                                                  : encoderValue(d, t);
            array->setValue({0, d, t}, v);
        }
    return array;
}

TEST(CanaryDecodingTest, EncoderFramesAreTransposedFromEveryLayout) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> strides;
        std::vector<std::int64_t> shape;
    };
    // With the frames outermost, unit 5 of frame 3 is stored at 5 + 3 * 1030 = 3095. The last case
    // has spare batches, units and frames, and the leading 1024 x 188 of batch 0 must come out
    // unchanged.
    const Case cases[] = {
        {"row-major", {}, {1, 1024, 188}},
        {"padded rows", {1024 * 200, 200, 1}, {1, 1024, 188}},
        {"frames outermost (hidden contiguous)", {188 * 1030, 1, 1030}, {1, 1024, 188}},
        {"larger than needed: 2 x 1030 x 190", {}, {2, 1030, 190}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto encoder = encoderOutput(c.strides, c.shape);
        // Called before the transposition, as makeDecoderContext requires; an exception here would
        // fail the case.
        CanaryDecoding::checkEncoderOutput(*encoder);
        const auto context = CanaryDecoding::makeDecoderContext(*encoder, 188);
        ASSERT_EQ(context.embeddings->shape(), (std::vector<std::int64_t>{1, 188, 1024}));
        const float* e = context.embeddings->data<float>();
        std::int64_t wrong = 0;
        for (std::int64_t t = 0; t < 188; ++t)
            for (std::int64_t d = 0; d < 1024; ++d) wrong += e[t * 1024 + d] != encoderValue(d, t);
        EXPECT_EQ(wrong, 0);
    }

    const auto half = encoderOutput({}, {1, 1024, 188}, MLMultiArrayDataType::float16);
    const auto context = CanaryDecoding::makeDecoderContext(*half, 188);
    // The embeddings are indexed by frame and then unit, so this is unit 3 of frame 5: 3 * 16 + 5
    // = 53. Mixing up the axes would give 5 * 16 + 3 = 83.
    EXPECT_EQ(context.embeddings->value({0, 5, 3}), 3 * 16 + 5);
    EXPECT_EQ(context.embeddings->value({0, 187, 1023}), 15 * 16 + 187 % 16);
}

TEST(CanaryDecodingTest, TheMaskShowsTheValidFramesAndAlwaysTheFirst) {
    struct Case {
        std::int64_t validFrames;
        std::int64_t ones;
    };
    // Lengths of 0 and -4 are raised to one visible frame, and 500 is cut to the 188 frames there
    // are.
    const Case cases[] = {{188, 188}, {37, 37}, {1, 1}, {0, 1}, {-4, 1}, {500, 188}};
    const auto encoder = encoderOutput({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.validFrames);
        const auto mask = CanaryDecoding::makeDecoderContext(*encoder, c.validFrames).mask;
        ASSERT_EQ(mask->shape(), (std::vector<std::int64_t>{1, 188}));
        for (std::int64_t t = 0; t < 188; ++t) ASSERT_EQ(mask->value(t), t < c.ones ? 1.0 : 0.0) << t;
    }
}

TEST(CanaryDecodingTest, HiddenRowsAreReadThroughTheirStrides) {
    // Decoder element (0, i, d) = i * 2048 + d; rows of 4 positions.
    struct Case {
        const char* name;
        std::vector<std::int64_t> strides;
        MLMultiArrayDataType type;
    };
    // The rows cover the three ways of copying: a block copy for float32 with adjacent units, a
    // bulk conversion for float16 with adjacent units, and single elements for the rest. With
    // positions innermost, unit 5 of position 2 sits at 2 + 5 * 4 = 22.
    const Case cases[] = {
        {"row-major", {}, MLMultiArrayDataType::float32},
        {"padded", {4 * 1100, 1100, 1}, MLMultiArrayDataType::float32},
        {"positions innermost", {4 * 1024, 1, 4}, MLMultiArrayDataType::float32},
        {"half row-major", {}, MLMultiArrayDataType::float16},
        {"half positions innermost", {4 * 1024, 1, 4}, MLMultiArrayDataType::float16},
        {"double", {}, MLMultiArrayDataType::float64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool half = c.type == MLMultiArrayDataType::float16;
        const std::vector<std::int64_t> shape{1, 4, 1024};
        auto decoder = c.strides.empty() ? MLMultiArray::create(shape, c.type)
                                         : MLMultiArray::create(shape, c.type, c.strides);
        const auto value = [&](std::int64_t i, std::int64_t d) {
            // The half pattern ends at 3 * 256 + 255 = 1023, inside the range where halves hold
            // whole numbers exactly. Its values repeat every 256 units but differ between
            // positions.
            return half ? static_cast<float>(i * 256 + d % 256) : static_cast<float>(i * 2048 + d);
        };
        for (std::int64_t i = 0; i < 4; ++i)
            for (std::int64_t d = 0; d < 1024; ++d) decoder->setValue({0, i, d}, value(i, d));
        CanaryDecoding::checkDecoderOutput(*decoder, 4);
        auto hidden = MLMultiArray::create({1, 1024}, MLMultiArrayDataType::float32);
        // The same target array is used for all three positions, out of order, so a value left
        // over from the previous row counts as wrong.
        for (std::int64_t i : {2, 0, 3}) {
            CanaryDecoding::copyHiddenRow(*decoder, i, *hidden);
            std::int64_t wrong = 0;
            for (std::int64_t d = 0; d < 1024; ++d) wrong += hidden->data<float>()[d] != value(i, d);
            EXPECT_EQ(wrong, 0) << "position " << i;
        }
    }
}

TEST(CanaryDecodingTest, OutputsSmallerThanTheContractAreRefusedByName) {
    struct Case {
        std::vector<std::int64_t> shape;
        std::string encoderMessage;  // empty: accepted
    };
    const std::string prefix = "ASR processing failed: Canary encoder output `encoder` has shape ";
    // A fourth dimension is accepted as long as it is not zero. [1024, 188] has the right sizes
    // but lacks the batch dimension, so its rank refuses it.
    const Case encoders[] = {
        {{1, 1024, 188}, ""},
        {{1, 1024, 188, 1}, ""},
        {{1024, 188}, prefix + "[1024, 188]; at least [1, 1024, 188] is needed"},
        {{1, 1024, 100}, prefix + "[1, 1024, 100]; at least [1, 1024, 188] is needed"},
        {{1, 1000, 188}, prefix + "[1, 1000, 188]; at least [1, 1024, 188] is needed"},
        {{0, 1024, 188}, prefix + "[0, 1024, 188]; at least [1, 1024, 188] is needed"},
        {{1, 1024, 188, 0}, prefix + "[1, 1024, 188, 0]; at least [1, 1024, 188] is needed"},
    };
    for (const auto& c : encoders) {
        const auto array = MLMultiArray::create(c.shape, MLMultiArrayDataType::float32);
        const std::string message = failure([&] { CanaryDecoding::checkEncoderOutput(*array); });
        EXPECT_EQ(message, c.encoderMessage.empty() ? "<no error>" : c.encoderMessage);
    }
    const std::string decoderPrefix = "ASR processing failed: Canary decoder output `decoder` has shape ";
    // Reuses Case, so encoderMessage holds the decoder's message here. The needed length comes
    // from the caller (64), which is why the text says [1, 64, 1024].
    const Case decoders[] = {
        {{1, 64, 1024}, ""},
        {{64, 1024}, decoderPrefix + "[64, 1024]; at least [1, 64, 1024] is needed"},
        {{1, 63, 1024}, decoderPrefix + "[1, 63, 1024]; at least [1, 64, 1024] is needed"},
        {{1, 64, 512}, decoderPrefix + "[1, 64, 512]; at least [1, 64, 1024] is needed"},
    };
    for (const auto& c : decoders) {
        const auto array = MLMultiArray::create(c.shape, MLMultiArrayDataType::float32);
        const std::string message = failure([&] { CanaryDecoding::checkDecoderOutput(*array, 64); });
        EXPECT_EQ(message, c.encoderMessage.empty() ? "<no error>" : c.encoderMessage);
    }
}

TEST(CanaryDecodingTest, TheSequenceLengthIsWhatTheDecoderDeclares) {
    testing::TemporaryDirectory tmp{"voxtil-canary-length"};
    // 128 is also the fallback, so that length alone could not show that the declaration is read;
    // 64 and 20 do. A folder for each length keeps the written models apart.
    for (const std::int64_t length : {64, 128, 20}) {
        const auto folder = tmp / std::to_string(length);
        testing::canary::writeDecoder(folder, {.decoderLength = length});
        const auto decoder = platform::coreml::MLModel::load(folder / "DecoderInt4.mlmodelc");
        EXPECT_EQ(CanaryDecoding::sequenceLength(*decoder), length);
    }
    // A model without "input_ids" declares nothing: the standard length.
    testing::canary::writeProjection(tmp / "projection", {});
    const auto projection = platform::coreml::MLModel::load(tmp / "projection" / "Projection.mlmodelc");
    EXPECT_EQ(CanaryDecoding::sequenceLength(*projection), 128);
}

}  // namespace
}  // namespace aurelon
