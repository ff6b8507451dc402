/*
 * Checks the ops that expand compressed weights by running small programs and comparing the dense
 * result with one worked out separately in the test. A test registers its weights with
 * runner_.weights(), then gives dense() a body whose {{name}} marks stand for those weights and
 * whose result is named w. dense() returns the values and leaves their shape in shape_ until a
 * later call replaces it. Values are compared exactly, so expectations are either numbers that
 * half precision holds or are passed through toHalf first. Programs that must be refused are
 * checked by a fragment of their error message.
 */
#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::BundleWriter;
using ::testing::ProgramRunner;

// Every compressed form is read back by a program that returns the dense weight; the input only
// gives the function a signature.
class ConstexprOpsTest : public ::testing::Test {
protected:
    // Reads back only the output called "w", so the body has to give its result that name. Weights
    // named in the body must be registered before the call.
    std::vector<float> dense(const std::string& body) {
        auto out = runner_.run(body, {"w"}, {{"unused", ::testing::makeArray({1}, {0})}});
        shape_ = ProgramRunner::shape(*out, "w");
        return ProgramRunner::values(*out, "w");
    }
    ::testing::TemporaryDirectory tmp_;
    // Built from tmp_.path(), so tmp_ has to stay declared above it: members are initialised in
    // declaration order, and destroyed in reverse, which keeps the directory until the runner is
    // gone.
    ProgramRunner runner_{tmp_.path()};
    // Holds the shape from the latest run that returned; a test that checks it must do so before
    // calling dense() again.
    std::vector<std::int64_t> shape_;
};

TEST_F(ConstexprOpsTest, AffineDequantizeAppliesPerChannelZeroPointAndScale) {
    // Row 0 reaches both ends of int8, row 1 has a positive zero point and row 2 a negative one,
    // so a wrong sign or a channel taken from the wrong row changes the result.
    const std::vector<std::int32_t> q = {-128, -1, 0, 127, 10, 20, 30, 40, 5, 5, 5, 5};
    const std::vector<std::int32_t> zero = {0, 10, -5};
    const std::vector<float> scale = {0.5f, 0.25f, 2.0f};
    runner_.weights().weight("q", q, {3, 4}, BundleWriter::WeightType::int8);
    runner_.weights().weight("zero", zero, {3}, BundleWriter::WeightType::int8);
    runner_.weights().weight("scale", scale, {3});
    const auto w = dense(R"(
        {{q}}
        {{zero}}
        {{scale}}
        tensor<fp16, [3, 4]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = zero, scale = scale, axis = int32(0))[name = string("w")];)");
    // With axis 0 of [3, 4] a channel is a row of four elements, hence k / 4. Element 5 is in row
    // 1 and gives (20 - 10) * 0.25 = 2.5; element 8 is in row 2 and gives (5 + 5) * 2 = 20.
    std::vector<float> expected;
    for (std::size_t k = 0; k < q.size(); ++k)
        expected.push_back(::testing::toHalf(static_cast<float>(q[k] - zero[k / 4]) * scale[k / 4]));
    EXPECT_EQ(w, expected);
}

TEST_F(ConstexprOpsTest, BlockwiseShiftScaleUsesOneScaleAndOffsetPerBlock) {
    const std::vector<std::int32_t> data = {-8, -1, 0, 7, 1, 2, 3, 4};  // int4 [2, 4]
    const std::vector<float> scale = {0.5f, 2.0f, 1.0f, -1.0f};         // [2, 2]: blocks of 1 x 2
    const std::vector<std::int32_t> offset = {1, -1, 0, 2};
    runner_.weights().weight("data", data, {2, 4}, BundleWriter::WeightType::int4);
    runner_.weights().weight("scale", scale, {2, 2}, BundleWriter::WeightType::float32);
    runner_.weights().weight("offset", offset, {2, 2}, BundleWriter::WeightType::int8);
    const auto w = dense(R"(
        {{data}}
        {{scale}}
        {{offset}}
        tensor<fp32, [2, 4]> w = constexpr_blockwise_shift_scale(data = data, scale = scale, offset = offset)[name = string("w")];)");
    std::vector<float> expected;
    for (std::size_t k = 0; k < 8; ++k) {
        // The 2 x 2 grid over [2, 4] makes blocks one row high and two columns wide. Element 6 is
        // row 1, column 2, so its block is 1 * 2 + 2 / 2 = 3 and its value (3 - 2) * -1 = -1.
        const std::size_t block = (k / 4) * 2 + (k % 4) / 2;
        expected.push_back(static_cast<float>(data[k] - offset[block]) * scale[block]);
    }
    EXPECT_EQ(w, expected);
}

TEST_F(ConstexprOpsTest, PalettesExpandPackedIndices) {
    // Newer form: uint4 indices, one 16-entry palette per pair of rows.
    std::vector<std::int32_t> indices(4 * 3);
    // 5 and 16 share no factor, so the twelve indices are all different and a mixed-up order shows
    // in the result.
    for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = static_cast<std::int32_t>((k * 5) % 16);
    std::vector<float> lut(2 * 16);
    // Steps of 0.5 from -4 to 11.5 are exact in half precision, so the comparison below needs no
    // rounding.
    for (std::size_t k = 0; k < lut.size(); ++k) lut[k] = static_cast<float>(k) * 0.5f - 4;
    runner_.weights().weight("indices", indices, {4, 3}, BundleWriter::WeightType::uint4);
    // The axes are the block grid (2 x 1), then 16 entries, then vectors of one value, which is
    // why the op needs no vector_axis here.
    runner_.weights().weight("lut", lut, {2, 1, 16, 1});
    const auto w = dense(R"(
        {{indices}}
        {{lut}}
        tensor<fp16, [4, 3]> w = constexpr_lut_to_dense(indices = indices, lut = lut)[name = string("w")];)");
    // Rows 0 and 1 read the first palette, rows 2 and 3 the second. Element 7 is in row 2 with
    // index 35 % 16 = 3, so it takes lut[16 + 3] = 5.5.
    for (std::size_t k = 0; k < indices.size(); ++k)
        EXPECT_EQ(w[k], lut[(k / 3) / 2 * 16 + static_cast<std::size_t>(indices[k])]) << k;

    // Older form: a flat palette, 2-bit indices packed into bytes, and an explicit shape.
    const std::vector<std::int32_t> packed = {0b11100100, 0b00011011};  // 0 1 2 3, 3 2 1 0
    runner_.weights().weight("packed", packed, {2}, BundleWriter::WeightType::uint8);
    // The index width comes from the palette size: 4 entries mean 2 bits. Two bytes then hold 2 *
    // 8 / 2 = 8 indices, exactly what [2, 4] asks for; a larger shape would be refused.
    runner_.weights().weight("palette", std::vector<float>{-1, 0, 0.5f, 2}, {4});
    const auto older = dense(R"(
        {{packed}}
        {{palette}}
        tensor<fp16, [2, 4]> w = constexpr_lut_to_dense(lut = palette, indices = packed, shape = tensor<uint32, [2]>([2, 4]))[name = string("w")];)");
    EXPECT_EQ(shape_, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(older, (std::vector<float>{-1, 0, 0.5f, 2, 2, 0.5f, 0, -1}));
}

TEST_F(ConstexprOpsTest, SparseWeightsFillTheMaskedPositions) {
    runner_.weights().weight("values", std::vector<float>{1.5f, -2, 3}, {3});
    // Without a shape argument the op takes the output shape from the mask and reads it element by
    // element. Values are used up in row-major order, so the three land at positions 1, 3 and 5.
    runner_.weights().weight("mask", std::vector<std::int32_t>{0, 1, 0, 1, 0, 1}, {2, 3},
                             BundleWriter::WeightType::uint1);
    const auto w = dense(R"(
        {{values}}
        {{mask}}
        tensor<fp16, [2, 3]> w = constexpr_sparse_to_dense(nonzero_data = values, mask = mask)[name = string("w")];)");
    EXPECT_EQ(w, (std::vector<float>{0, 1.5f, 0, -2, 0, 3}));

    // A mask that selects more positions than there are values is an error, not a read past them.
    runner_.weights().weight("values", std::vector<float>{1}, {1});
    // Position 0 takes the only value; position 1 then finds none left, which is where the op
    // stops.
    runner_.weights().weight("mask", std::vector<std::int32_t>{1, 1}, {2}, BundleWriter::WeightType::uint1);
    const std::string message = ::testing::errorMessage([&] {
        dense(R"(
        {{values}}
        {{mask}}
        tensor<fp16, [2]> w = constexpr_sparse_to_dense(nonzero_data = values, mask = mask)[name = string("w")];)");
    });
    EXPECT_NE(message.find("mask selects more values than nonzero_data holds"), std::string::npos) << message;

    // One that selects fewer leaves values over: they were dropped, and the weight loaded without them.
    // (The failed load above left its weights with the writer: these take other names.)
    runner_.weights().weight("three", std::vector<float>{1, 2, 3}, {3});
    runner_.weights().weight("two", std::vector<std::int32_t>{1, 0, 1, 0}, {4},
                             BundleWriter::WeightType::uint1);
    const std::string fewer = ::testing::errorMessage([&] {
        dense(R"(
        {{three}}
        {{two}}
        tensor<fp16, [4]> w = constexpr_sparse_to_dense(nonzero_data = three, mask = two)[name = string("w")];)");
    });
    EXPECT_NE(
        fewer.find(
            "op 'w' (constexpr_sparse_to_dense, line 7): mask selects 2 values but nonzero_data holds 3"),
        std::string::npos)
        << fewer;
}

TEST_F(ConstexprOpsTest, CastWidensHalfWeights) {
    runner_.weights().weight("h", std::vector<float>{0.1f, 1000.3f}, {2});
    const auto w = dense(R"(
        {{h}}
        tensor<fp32, [2]> w = constexpr_cast(source_val = h, output_dtype = string("fp32"))[name = string("w")];)");
    // Widening cannot bring back what half precision lost, so the expectation is the rounded
    // value: 1000.3 is stored as 1000.5, because halves between 512 and 1024 are 0.5 apart.
    EXPECT_EQ(w, ::testing::toHalf({0.1f, 1000.3f}));
}

// Vector palettes: each index picks `vector` values that lie along vector_axis of the output, from
// the palette of its block.
TEST_F(ConstexprOpsTest, VectorPalettesExpandAlongTheirAxis) {
    struct Case {
        int axis;
        std::vector<std::int64_t> indices, blocks;  // indices shape, blocks per axis of the indices
    };
    // The dense shapes are [4, 3], [2, 6] and [4, 2]. The last case passes a negative axis to the
    // op, and its blocks are two rows high.
    const Case cases[] = {{0, {2, 3}, {1, 1}}, {1, {2, 3}, {2, 1}}, {-1, {4, 1}, {2, 1}}};
    const std::int64_t vector = 2, entries = 4;
    unsigned seed = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.axis);
        const std::int64_t count = c.indices[0] * c.indices[1];
        std::vector<std::int32_t> idx(static_cast<std::size_t>(count));
        // 7 steps through all the remainders of 4, so each case uses all four palette entries
        // whatever the seed.
        for (std::int64_t k = 0; k < count; ++k)
            idx[static_cast<std::size_t>(k)] = static_cast<std::int32_t>((k * 7 + seed) % entries);
        const std::int64_t blockCount = c.blocks[0] * c.blocks[1];
        // Rounded before being stored, so that the values in the weight file equal those the
        // expectation is built from.
        const auto lut = ::testing::toHalf(
            ::testing::randomValues(static_cast<std::size_t>(blockCount * entries * vector), seed++));
        runner_.weights().weight("idx", idx, c.indices, BundleWriter::WeightType::uint2);
        runner_.weights().weight("lut", lut, {c.blocks[0], c.blocks[1], entries, vector});
        // Only the expectation uses this normalised axis; the program gets c.axis as written.
        const int axis = c.axis < 0 ? c.axis + 2 : c.axis;
        std::vector<std::int64_t> shape = c.indices;
        shape[static_cast<std::size_t>(axis)] *= vector;
        const auto w =
            dense("        {{idx}}\n        {{lut}}\n        tensor<fp16, " + ::testing::shapeText(shape) +
                  "> w = constexpr_lut_to_dense(indices = idx, lut = lut, vector_axis = int32(" +
                  std::to_string(c.axis) + "))[name = string(\"w\")];");
        EXPECT_EQ(shape_, shape);
        std::vector<float> expected(static_cast<std::size_t>(count * vector));
        for (std::int64_t i = 0; i < c.indices[0]; ++i) {
            for (std::int64_t j = 0; j < c.indices[1]; ++j) {
                // In the second case, row 1, column 2 is in block 1 with index (5 * 7 + 61) % 4 =
                // 0, so it copies lut[8] and lut[9] to row 1, columns 4 and 5 of the output.
                const std::int64_t block =
                    (i / (c.indices[0] / c.blocks[0])) * c.blocks[1] + j / (c.indices[1] / c.blocks[1]);
                const std::int64_t entry = idx[static_cast<std::size_t>(i * c.indices[1] + j)];
                for (std::int64_t e = 0; e < vector; ++e) {
                    const std::int64_t oi = axis == 0 ? i * vector + e : i,
                                       oj = axis == 1 ? j * vector + e : j;
                    expected[static_cast<std::size_t>(oi * shape[1] + oj)] =
                        lut[static_cast<std::size_t>((block * entries + entry) * vector + e)];
                }
            }
        }
        EXPECT_EQ(w, expected);
    }
}

// A vector palette over scalar indices has no axis for its vectors: each index's vector was written
// over one element (the dense weight held its last value; the sparse mask one position for two
// values).
TEST_F(ConstexprOpsTest, VectorPalettesNeedIndicesWithAnAxis) {
    struct Case {
        const char* body;
        const char* message;
    };
    // The lut passes the rank check, being two axes more than a scalar's none: 2 entries of 2
    // values and no block axes. That leaves the scalar check to refuse the program.
    const Case cases[] = {
        {R"(tensor<fp32, []> w = constexpr_lut_to_dense(lut = tensor<fp32, [2, 2]>([[1, 2], [3, 4]]), indices = tensor<uint1, []>(1), vector_axis = int32(0))[name = string("w")];)",
         "(constexpr_lut_to_dense, line 4): a vector palette needs indices with an axis for its vectors to "
         "lie along, not a scalar"},
        {R"((tensor<uint1, []> m, tensor<fp32, [2]> v) = constexpr_lut_to_sparse(indices_mask = tensor<uint1, []>(1), indices_nonzero_data = tensor<uint1, [1]>([1]), lut = tensor<fp32, [2, 2]>([[1, 2], [3, 4]]), vector_axis = int32(0))[name = string("sparse")];
        tensor<fp32, []> w = constexpr_sparse_to_dense(nonzero_data = v, mask = m)[name = string("w")];)",
         "(constexpr_lut_to_sparse, line 4): a vector palette needs indices_mask with an axis for its "
         "vectors "
         "to lie along, not a scalar"},
    };
    for (const auto& c : cases) {
        const std::string message = ::testing::errorMessage([&] { dense(c.body); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// The iOS 18 sparse forms: palettized and quantised non-zero values with a bit mask, made dense by
// constexpr_sparse_to_dense.
TEST_F(ConstexprOpsTest, SparsePalettesAndSparseQuantisedValuesBecomeDense) {
    // Positions 0, 3, 4 and 5 are set, two in each row, so both blocks are used.
    const std::vector<std::int32_t> mask = {1, 0, 0, 1, 1, 1, 0, 0};  // [2, 4]
    const std::vector<std::int32_t> palette = {3, 0, 1, 2};           // indices of the set positions
    const std::vector<float> lut = {0.5f,  -1.0f, 2.0f,  4.0f,        // block of row 0: 4 entries, vector 1
                                    -0.5f, 1.0f,  -2.0f, 8.0f};
    runner_.weights().weight("mask", mask, {2, 4}, BundleWriter::WeightType::uint1);
    runner_.weights().weight("pal", palette, {4}, BundleWriter::WeightType::uint2);
    runner_.weights().weight("lut", lut, {2, 1, 4, 1});
    const auto palettized = dense(R"(
        {{mask}}
        {{pal}}
        {{lut}}
        (tensor<uint1, [2, 4]> m, tensor<fp16, [4]> v) = constexpr_lut_to_sparse(indices_mask = mask, indices_nonzero_data = pal, lut = lut)[name = string("sparse")];
        tensor<fp16, [2, 4]> w = constexpr_sparse_to_dense(nonzero_data = v, mask = m)[name = string("w")];)");
    // Indices 3 and 0 fall in row 0 and read 4 and 0.5 from the first palette; 1 and 2 fall in row
    // 1 and read 1 and -2 from the second.
    EXPECT_EQ(palettized, (std::vector<float>{4.0f, 0, 0, 0.5f, 1.0f, -2.0f, 0, 0}));

    const std::vector<std::int32_t> quantised = {-3, 7, 2, -8};
    const std::vector<float> scale = {0.5f, 2.0f};  // one per row: blocks of 1 x 4
    const std::vector<std::int32_t> offset = {1, -1};
    runner_.weights().weight("mask", mask, {2, 4}, BundleWriter::WeightType::uint1);
    runner_.weights().weight("q", quantised, {4}, BundleWriter::WeightType::int4);
    runner_.weights().weight("scale", scale, {2, 1});
    runner_.weights().weight("offset", offset, {2, 1}, BundleWriter::WeightType::int8);
    const auto shifted = dense(R"(
        {{mask}}
        {{q}}
        {{scale}}
        {{offset}}
        (tensor<uint1, [2, 4]> m, tensor<fp16, [4]> v) = constexpr_sparse_blockwise_shift_scale(data_mask = mask, nonzero_data = q, scale = scale, offset = offset)[name = string("sparse")];
        tensor<fp16, [2, 4]> w = constexpr_sparse_to_dense(nonzero_data = v, mask = m)[name = string("w")];)");
    // The block follows from a value's position in the mask, not in the packed data: -8 is the
    // fourth value but stands at position 5, in row 1, so it uses offset -1 and scale 2 and gives
    // -14.
    EXPECT_EQ(shifted, (std::vector<float>{(-3 - 1) * 0.5f, 0, 0, (7 - 1) * 0.5f, (2 + 1) * 2.0f,
                                           (-8 + 1) * 2.0f, 0, 0}));
}

}  // namespace
}  // namespace platform::coreml::mil
