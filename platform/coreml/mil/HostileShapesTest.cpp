#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

namespace fs = std::filesystem;

// A bundle `name` in `folder` holding `program` as its model.
fs::path bundleOf(const fs::path& folder, const std::string& name, const std::string& program) {
    const fs::path bundle = folder / name;
    fs::create_directories(bundle);
    std::ofstream(bundle / "coremldata.bin").flush();
    std::ofstream(bundle / "model.mil") << program;
    return bundle;
}

// Shapes a hostile bundle asks for: each once sized a buffer from a wrapped product or asked for
// tens of gigabytes. The constants make the op run at load (constant folding); loading must fail
// with a model error naming the op, never write past a buffer or throw something else.
struct HostileCase {
    const char* name;
    const char* statement;  // makes "big" from the 2 x 2 constant "c" (one or more statements)
    const char* error;      // part of the message
};

class HostileShapesTest : public testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        // A directory of its own: another run of these tests at the same time must not share the bundle.
        bundle_ = tmp_.path() / ("hostile-" + std::string(GetParam().name) + ".mlmodelc");
        fs::create_directories(bundle_);
        std::ofstream(bundle_ / "coremldata.bin").flush();
    }

    ::testing::TemporaryDirectory tmp_;
    fs::path bundle_;
};

TEST_P(HostileShapesTest, LoadFailsNamingTheOp) {
    std::ofstream(bundle_ / "model.mil") << R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x) {
        tensor<fp32, [2, 2]> c = const()[name = string("c"), val = tensor<fp32, [2, 2]>([[1, 2], [3, 4]])];
        )" << GetParam().statement << R"(
        tensor<fp32, [1, 4]> y = relu(x = x)[name = string("y")];
    } -> (y);
}
)";
    try {
        MLModel::load(bundle_);
        FAIL() << "loaded";
    } catch (const MLModelError& error) {
        EXPECT_EQ(error.code(), MLModelError::Code::parameters);
        const std::string message = error.what();
        EXPECT_NE(message.find("'big'"), std::string::npos) << message;
        EXPECT_NE(message.find(GetParam().error), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HostileShapesTest,
    testing::Values(
        HostileCase{
            "TileWrapsTheCount",
            R"(tensor<fp32, [?, ?]> big = tile(x = c, reps = tensor<int32, [2]>([2147483647, 2147483647]))[name = string("big")];)",
            "than can be counted"},
        HostileCase{
            "TileAsksTooMuch",
            R"(tensor<fp32, [?, ?]> big = tile(x = c, reps = tensor<int32, [2]>([65536, 65536]))[name = string("big")];)",
            "more than 2147483648 elements"},
        HostileCase{
            "PadAsksTooMuch",
            R"(tensor<fp32, [?, ?]> big = pad(x = c, pad = tensor<int32, [4]>([1073741824, 1073741824, 1073741824, 1073741824]), mode = string("constant"), constant_val = fp32(0))[name = string("big")];)",
            "more than 2147483648 elements"},
        // The dimensions known beside the inferred one multiply past 64 bits.
        HostileCase{
            "ReshapeWrapsTheKnownCount",
            R"(tensor<fp32, [?, ?, ?, ?]> big = reshape(x = c, shape = tensor<int32, [4]>([2147483647, 2147483647, 2147483647, -1]))[name = string("big")];)",
            "than can be counted"},
        HostileCase{
            "FillWrapsTheCount",
            R"(tensor<fp32, [?, ?, ?]> big = fill(shape = tensor<int32, [3]>([2147483647, 2147483647, 2147483647]), value = fp32(1))[name = string("big")];)",
            "than can be counted"},
        HostileCase{
            "UpsampleAsksTooMuch",
            R"(tensor<fp32, [1, 1, 2, 2]> c4 = reshape(x = c, shape = tensor<int32, [4]>([1, 1, 2, 2]))[name = string("c4")];
        tensor<fp32, [?, ?, ?, ?]> big = upsample_nearest_neighbor(x = c4, scale_factor_height = fp32(1000000000), scale_factor_width = fp32(1000000000))[name = string("big")];)",
            "more than 2147483648 elements"},
        // Eight-bit palette indices for a shape of 2^63 - 2^33 elements: the bits they take pass the
        // 64-bit range, so the check that the packed indices suffice must not multiply.
        HostileCase{
            "PaletteBitCountPassesTheRange",
            R"(tensor<fp32, [256]> lut = fill(shape = tensor<int32, [1]>([256]), value = fp32(1))[name = string("lut")];
        tensor<fp32, [?, ?, ?]> big = constexpr_lut_to_dense(lut = lut, indices = tensor<uint8, [2]>([1, 2]), shape = tensor<uint32, [3]>([2147483647, 2147483647, 2]))[name = string("big")];)",
            "too few packed indices"},
        // A string literal where a tensor of numbers belongs once read through a null pointer; the
        // arguments are now checked against the op before anything runs.
        HostileCase{"StringOperandOfRelu",
                    R"(tensor<fp32, [?]> big = relu(x = string("x"))[name = string("big")];)",
                    "argument 'x' takes float or integer values, not the string literal"},
        HostileCase{
            "StringOperandOfCast",
            R"(tensor<fp16, [?]> big = cast(x = string("x"), dtype = string("fp16"))[name = string("big")];)",
            "argument 'x' takes float or integer or bool values, not the string literal"},
        HostileCase{
            "StringOperandOfReduceSum",
            R"(tensor<fp32, [?]> big = reduce_sum(x = string("x"), axes = tensor<int32, [1]>([0]), keep_dims = bool(false))[name = string("big")];)",
            "argument 'x' takes float or integer values, not the string literal"},
        // Index rows into a data empty along the axis they index, whose slices after it hold
        // (2^31 - 1)^2 positions: the values three rows of them take overflowed (undefined; the
        // sanitizers abort) before the updates were compared.
        HostileCase{
            "ScatterNdRowsOfSlicesPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> w = fill(shape = tensor<int32, [3]>([0, 2147483647, 2147483647]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?]> big = scatter_nd(data = w, indices = tensor<int32, [3, 1]>([[0], [0], [0]]), updates = c, mode = string("add"))[name = string("big")];)",
            "updates [2, 2] do not match 3 slices of 4611686014132420609"},
        // Ops along an axis of a scalar: the result's shape has no entry for the axis, so the output
        // was left unwritten (concat, split) or kept one element where k asked for none (topk).
        HostileCase{"ConcatOfScalars",
                    R"(tensor<fp32, []> s = const()[name = string("s"), val = fp32(5)];
        tensor<fp32, [?]> big = concat(values = (s, s), axis = int32(0), interleave = bool(false))[name = string("big")];)",
                    "values need at least one dimension"},
        HostileCase{"SplitOfAScalar",
                    R"(tensor<fp32, []> s = const()[name = string("s"), val = fp32(5)];
        (tensor<fp32, [?]> big, tensor<fp32, [?]> half) = split(x = s, axis = int32(0), num_splits = int32(2))[name = string("big")];)",
                    "x needs at least one dimension"},
        HostileCase{"TopkOfAScalar",
                    R"(tensor<fp32, []> s = const()[name = string("s"), val = fp32(5)];
        (tensor<fp32, [?]> big, tensor<int32, [?]> at) = topk(x = s, k = int32(0), axis = int32(0))[name = string("big")];)",
                    "x needs at least one dimension"},
        // Read an entry of the scalar's shape that it does not have (0), and said so: "out of range
        // for an axis of 0", "invalid window size or stride for axis of 0".
        HostileCase{"GatherFromAScalar",
                    R"(tensor<fp32, []> s = const()[name = string("s"), val = fp32(5)];
        tensor<fp32, [?]> big = gather(x = s, indices = tensor<int32, [1]>([0]), axis = int32(0))[name = string("big")];)",
                    "x needs at least one dimension"},
        HostileCase{"SlidingWindowsOfAScalar",
                    R"(tensor<fp32, []> s = const()[name = string("s"), val = fp32(5)];
        tensor<fp32, [?, ?]> big = sliding_windows(x = s, axis = int32(-1), size = int32(1))[name = string("big")];)",
                    "x needs at least one dimension"},
        // Scale factors whose scaled axis is past any count: converting it was undefined (the
        // message showed -9223372036854775808).
        HostileCase{
            "UpsampleNearestScalePastTheRange",
            R"(tensor<fp32, [1, 1, 2, 2]> c4 = reshape(x = c, shape = tensor<int32, [4]>([1, 1, 2, 2]))[name = string("c4")];
        tensor<fp32, [?, ?, ?, ?]> big = upsample_nearest_neighbor(x = c4, scale_factor_height = fp32(1e30), scale_factor_width = fp32(1))[name = string("big")];)",
            "scales an axis of 2 past any count"},
        HostileCase{
            "UpsampleBilinearScaleInfinite",
            R"(tensor<fp32, [1, 1, 2, 2]> c4 = reshape(x = c, shape = tensor<int32, [4]>([1, 1, 2, 2]))[name = string("c4")];
        tensor<fp32, [?, ?, ?, ?]> big = upsample_bilinear(x = c4, scale_factor_height = fp32(1), scale_factor_width = fp32(inf))[name = string("big")];)",
            "scale_factor_width inf scales an axis of 2 past any count"},
        // State sizes of a batch of (2^31 - 1)^2 beside an empty time axis, whose product with the
        // directions and hidden size passes 64 bits: no initial state can hold them.
        HostileCase{
            "LstmStatePastTheCount",
            R"(tensor<fp32, [?, ?, ?]> e = fill(shape = tensor<int32, [3]>([0, 2147483647, 1]), value = fp32(0))[name = string("e")];
        tensor<fp32, [?, ?, ?]> xb = tile(x = e, reps = tensor<int32, [3]>([1, 2147483647, 1]))[name = string("xb")];
        tensor<fp32, [8, 1]> wi = fill(shape = tensor<int32, [2]>([8, 1]), value = fp32(0))[name = string("wi")];
        tensor<fp32, [8, 2]> wh = fill(shape = tensor<int32, [2]>([8, 2]), value = fp32(0))[name = string("wh")];
        tensor<fp32, [?, ?, ?]> big = lstm(x = xb, initial_h = c, initial_c = c, weight_ih = wi, weight_hh = wh, direction = string("bidirectional"), output_sequence = bool(true))[name = string("big")];)",
            "initial_h and initial_c need more values than can be counted"},
        HostileCase{
            "LstmInputWeightsPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> e = fill(shape = tensor<int32, [3]>([0, 1, 2147483647]), value = fp32(0))[name = string("e")];
        tensor<fp32, [?, ?, ?]> xb = tile(x = e, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("xb")];
        tensor<fp32, [4, 1]> w = fill(shape = tensor<int32, [2]>([4, 1]), value = fp32(0))[name = string("w")];
        tensor<fp32, [1, 1]> h = fill(shape = tensor<int32, [2]>([1, 1]), value = fp32(0))[name = string("h")];
        tensor<fp32, [?, ?, ?]> big = lstm(x = xb, initial_h = h, initial_c = h, weight_ih = w, weight_hh = w)[name = string("big")];)",
            "weight_ih of shape [4, 1] would need more values than can be counted"},
        HostileCase{
            "GruStatePastTheCount",
            R"(tensor<fp32, [?, ?, ?]> e = fill(shape = tensor<int32, [3]>([0, 2147483647, 1]), value = fp32(0))[name = string("e")];
        tensor<fp32, [?, ?, ?]> xb = tile(x = e, reps = tensor<int32, [3]>([1, 2147483647, 1]))[name = string("xb")];
        tensor<fp32, [6, 1]> wi = fill(shape = tensor<int32, [2]>([6, 1]), value = fp32(0))[name = string("wi")];
        tensor<fp32, [6, 2]> wh = fill(shape = tensor<int32, [2]>([6, 2]), value = fp32(0))[name = string("wh")];
        tensor<fp32, [?, ?, ?]> big = gru(x = xb, initial_h = c, weight_ih = wi, weight_hh = wh, direction = string("bidirectional"), output_sequence = bool(true))[name = string("big")];)",
            "initial_h needs more values than can be counted"},
        // Scratch sized from the shapes, far past what any tensor may hold while the outputs are a few
        // megabytes: the resampled first of two axes before the second shrinks, a convolution's
        // columns, a transposed one's, the input projection of every step of a recurrence without
        // input features, the product of an einsum (made before its output was sized) and the scores
        // of attention over keys without features. Each was allocated before any check (terabytes;
        // the address sanitizer aborts).
        HostileCase{
            "ResizeBilinearBetweenItsAxes",
            R"(tensor<fp32, [?, ?, ?, ?]> w = fill(shape = tensor<int32, [4]>([1, 1, 1, 65536]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?]> big = resize_bilinear(x = w, target_size_height = int32(8388608), target_size_width = int32(1))[name = string("big")];)",
            "needs a scratch of 549755813888 elements, more than 2147483648 elements"},
        HostileCase{
            "ResizeNearestBetweenItsAxes",
            R"(tensor<fp32, [?, ?, ?, ?]> w = fill(shape = tensor<int32, [4]>([1, 1, 1, 65536]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?]> big = resize(x = w, shape = tensor<int32, [2]>([8388608, 1]), interpolation_mode = string("NEAREST_NEIGHBOR"))[name = string("big")];)",
            "needs a scratch of 549755813888 elements, more than 2147483648 elements"},
        HostileCase{
            "ConvColumnsPastTheLimit",
            R"(tensor<fp32, [?, ?, ?]> xs = fill(shape = tensor<int32, [3]>([1, 1, 2097152]), value = fp32(1))[name = string("xs")];
        tensor<fp32, [?, ?, ?]> ws = fill(shape = tensor<int32, [3]>([2, 1, 1048576]), value = fp32(1))[name = string("ws")];
        tensor<fp32, [?, ?, ?]> big = conv(x = xs, weight = ws)[name = string("big")];)",
            "needs a scratch of 1099512676352 elements, more than 2147483648 elements"},
        HostileCase{
            "ConvTransposeColumnsPastTheLimit",
            R"(tensor<fp32, [?, ?, ?]> xs = fill(shape = tensor<int32, [3]>([1, 1, 1048576]), value = fp32(1))[name = string("xs")];
        tensor<fp32, [?, ?, ?]> ws = fill(shape = tensor<int32, [3]>([1, 1, 1048576]), value = fp32(1))[name = string("ws")];
        tensor<fp32, [?, ?, ?]> big = conv_transpose(x = xs, weight = ws)[name = string("big")];)",
            "needs a scratch of 1099511627776 elements, more than 2147483648 elements"},
        HostileCase{
            "LstmStepsPastTheLimit",
            R"(tensor<fp32, [?, ?, ?]> e = fill(shape = tensor<int32, [3]>([2147483647, 1, 0]), value = fp32(0))[name = string("e")];
        tensor<fp32, [?, ?, ?]> xs = tile(x = e, reps = tensor<int32, [3]>([512, 1, 1]))[name = string("xs")];
        tensor<fp32, [4, 0]> wi = fill(shape = tensor<int32, [2]>([4, 0]), value = fp32(0))[name = string("wi")];
        tensor<fp32, [4, 1]> wh = fill(shape = tensor<int32, [2]>([4, 1]), value = fp32(0))[name = string("wh")];
        tensor<fp32, [1, 1]> h = fill(shape = tensor<int32, [2]>([1, 1]), value = fp32(0))[name = string("h")];
        tensor<fp32, [?, ?, ?]> big = lstm(x = xs, initial_h = h, initial_c = h, weight_ih = wi, weight_hh = wh)[name = string("big")];)",
            "needs a scratch of 4398046509056 elements, more than 2147483648 elements"},
        HostileCase{
            "GruStepsPastTheLimit",
            R"(tensor<fp32, [?, ?, ?]> e = fill(shape = tensor<int32, [3]>([2147483647, 1, 0]), value = fp32(0))[name = string("e")];
        tensor<fp32, [?, ?, ?]> xs = tile(x = e, reps = tensor<int32, [3]>([512, 1, 1]))[name = string("xs")];
        tensor<fp32, [3, 0]> wi = fill(shape = tensor<int32, [2]>([3, 0]), value = fp32(0))[name = string("wi")];
        tensor<fp32, [3, 1]> wh = fill(shape = tensor<int32, [2]>([3, 1]), value = fp32(0))[name = string("wh")];
        tensor<fp32, [1, 1]> h = fill(shape = tensor<int32, [2]>([1, 1]), value = fp32(0))[name = string("h")];
        tensor<fp32, [?, ?, ?]> big = gru(x = xs, initial_h = h, weight_ih = wi, weight_hh = wh)[name = string("big")];)",
            "needs a scratch of 3298534881792 elements, more than 2147483648 elements"},
        HostileCase{
            "EinsumProductPastTheLimit",
            R"(tensor<fp32, [?, ?]> a = fill(shape = tensor<int32, [2]>([1, 1048576]), value = fp32(1))[name = string("a")];
        tensor<fp32, [?, ?]> b = fill(shape = tensor<int32, [2]>([1048576, 1]), value = fp32(1))[name = string("b")];
        tensor<fp32, [?, ?, ?, ?]> big = einsum(values = (a, b), equation = string("ab,cd->abcd"))[name = string("big")];)",
            "output shape [1, 1048576, 1048576, 1] has more than 2147483648 elements"},
        HostileCase{
            "AttentionScoresPastTheLimit",
            R"(tensor<fp32, [?, ?, ?]> q = fill(shape = tensor<int32, [3]>([1, 1048576, 0]), value = fp32(0))[name = string("q")];
        tensor<fp32, [?, ?, ?]> v = fill(shape = tensor<int32, [3]>([1, 1048576, 1]), value = fp32(1))[name = string("v")];
        tensor<fp32, [?, ?, ?]> big = scaled_dot_product_attention(query = q, key = q, value = v)[name = string("big")];)",
            "needs a scratch of 1099511627776 elements, more than 2147483648 elements"},
        // Frames 2^31 - 1 samples apart beside an empty batch: without a length to trim them, the
        // result's length (2^64 samples) wrapped.
        HostileCase{
            "IstftSpansPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 3, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 4]))[name = string("w")];
        tensor<complex64, [?, ?, ?]> s = complex(real_data = w, imag_data = w)[name = string("s")];
        tensor<fp32, [?, ?]> big = istft(input = s, n_fft = int32(4), hop_length = int32(2147483647))[name = string("big")];)",
            "more samples than can be counted"},
        // An empty tensor whose axes after the first multiply past 64 bits: the second axis of its
        // flattened form would hold more than can be counted.
        HostileCase{
            "Flatten2dPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?]> z = fill(shape = tensor<int32, [4]>([0, 2147483647, 2147483647, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?]> big = flatten2d(x = z, axis = int32(1))[name = string("big")];)",
            "more elements than can be counted"},
        // An empty batch of 2^33 - 4 positions spread 2^31 - 1 apart: the transposed convolution's
        // output length (2^64 positions) wrapped.
        HostileCase{
            "ConvTransposeSpansPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 1, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 4]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> big = conv_transpose(x = w, weight = tensor<fp32, [1, 1, 1]>([[[1]]]), strides = tensor<int32, [1]>([2147483647]))[name = string("big")];)",
            "more positions than can be counted"},
        // An empty axis splits evenly into any number of parts: two outputs asking for 2^31 - 1 of
        // them once listed every part's size (16 GB) before seeing that they do not match.
        HostileCase{
            "SplitIntoMorePartsThanOutputs",
            R"(tensor<fp32, [?, ?]> z = fill(shape = tensor<int32, [2]>([0, 2]), value = fp32(1))[name = string("z")];
        (tensor<fp32, [?, ?]> big, tensor<fp32, [?, ?]> rest) = split(x = z, axis = int32(0), num_splits = int32(2147483647))[name = string("big")];)",
            "split sizes do not cover axis 0 of [0, 2] in 2 outputs"},
        // An empty result still checks its indices.
        HostileCase{
            "GatherNdOfEmptySlicesChecksItsIndices",
            R"(tensor<fp32, [?, ?]> z = fill(shape = tensor<int32, [2]>([3, 0]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?]> big = gather_nd(x = z, indices = tensor<int32, [1, 1]>([[5]]))[name = string("big")];)",
            "index 5 is out of range for an axis of 3"},
        // Empty weights whose kernel or channels times the groups pass 64 bits, and an empty batch
        // of 2^63 - 2 positions padded past 64 bits: each product or sum overflowed (undefined; the
        // sanitizers abort).
        HostileCase{
            "ConvKernelSpansPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> xs = fill(shape = tensor<int32, [3]>([0, 1, 5]), value = fp32(1))[name = string("xs")];
        tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 1, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> ws = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("ws")];
        tensor<fp32, [?, ?, ?]> big = conv(x = xs, weight = ws, dilations = tensor<int32, [1]>([3]))[name = string("big")];)",
            "a kernel of 4611686014132420609 taps 3 apart spans more positions than can be counted"},
        HostileCase{
            "ConvGroupsOfChannelsPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> xs = fill(shape = tensor<int32, [3]>([0, 3, 5]), value = fp32(1))[name = string("xs")];
        tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 2147483647, 1]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> ws = tile(x = z, reps = tensor<int32, [3]>([1, 2147483647, 1]))[name = string("ws")];
        tensor<fp32, [?, ?, ?]> big = conv(x = xs, weight = ws, groups = int32(3))[name = string("big")];)",
            "weight [0, 4611686014132420609, 1] does not fit 3 input channels in 3 groups"},
        HostileCase{
            "ConvTransposeGroupsOfChannelsPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> xs = fill(shape = tensor<int32, [3]>([0, 3, 5]), value = fp32(1))[name = string("xs")];
        tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([3, 2147483647, 0]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> ws = tile(x = z, reps = tensor<int32, [3]>([1, 2147483647, 1]))[name = string("ws")];
        tensor<fp32, [?, ?, ?]> big = conv_transpose(x = xs, weight = ws, groups = int32(3))[name = string("big")];)",
            "weight [3, 4611686014132420609, 0] in 3 groups makes more output channels than can be counted"},
        HostileCase{
            "ConvPaddedPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 1, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> w2 = tile(x = w, reps = tensor<int32, [3]>([1, 1, 2]))[name = string("w2")];
        tensor<fp32, [?, ?, ?]> p = pad(x = w2, pad = tensor<int32, [6]>([0, 0, 0, 0, 2147483647, 2147483647]), mode = string("constant"), constant_val = fp32(0))[name = string("p")];
        tensor<fp32, [?, ?, ?]> l = pad(x = p, pad = tensor<int32, [6]>([0, 0, 0, 0, 2147483647, 2147483647]), mode = string("constant"), constant_val = fp32(0))[name = string("l")];
        tensor<fp32, [?, ?, ?]> big = conv(x = l, weight = tensor<fp32, [1, 1, 1]>([[[1]]]), pad_type = string("custom"), pad = tensor<int32, [2]>([2, 2]))[name = string("big")];)",
            "an axis of 9223372036854775806 positions padded by 2 and 2 makes an output of more positions "
            "than can be counted"},
        HostileCase{
            "MaxPoolPaddedPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 1, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> w2 = tile(x = w, reps = tensor<int32, [3]>([1, 1, 2]))[name = string("w2")];
        tensor<fp32, [?, ?, ?]> p = pad(x = w2, pad = tensor<int32, [6]>([0, 0, 0, 0, 2147483647, 2147483647]), mode = string("constant"), constant_val = fp32(0))[name = string("p")];
        tensor<fp32, [?, ?, ?]> l = pad(x = p, pad = tensor<int32, [6]>([0, 0, 0, 0, 2147483647, 2147483647]), mode = string("constant"), constant_val = fp32(0))[name = string("l")];
        tensor<fp32, [?, ?, ?]> big = max_pool(x = l, kernel_sizes = tensor<int32, [1]>([1]), pad_type = string("custom"), pad = tensor<int32, [2]>([2, 2]))[name = string("big")];)",
            "an axis of 9223372036854775806 positions padded by 2 and 2 makes an output of more positions "
            "than can be counted"},
        HostileCase{
            "TileOfAnEmptyTensorPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 1, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> big = tile(x = w, reps = tensor<int32, [3]>([1, 1, 3]))[name = string("big")];)",
            "reps 3 of axis 2 of [0, 1, 4611686014132420609] make an axis of more positions than can be "
            "counted"},
        // Normalised axes beside an empty batch whose positions pass 64 bits: their count overflowed
        // (undefined; the sanitizers abort), and no gamma can have a value for each.
        HostileCase{
            "LayerNormGammaForPositionsPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?]> z = fill(shape = tensor<int32, [4]>([0, 2147483647, 2147483647, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?, ?]> big = layer_norm(x = z, axes = tensor<int32, [3]>([1, 2, 3]), gamma = tensor<fp32, [2]>([1, 1]))[name = string("big")];)",
            "gamma of shape [2] cannot have a value for each normalised position of x [0, 2147483647, "
            "2147483647, 2147483647]: there are more than can be counted"},
        // Indices of an empty palette whose vectors hold 2^62 - 2^32 + 1 values: the axis they lie
        // along, 4 indices long, counted their values past 64 bits (undefined; the sanitizers abort).
        HostileCase{
            "LutToDenseVectorsPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?]> e = fill(shape = tensor<int32, [4]>([1, 1, 0, 2147483647]), value = fp32(0))[name = string("e")];
        tensor<fp32, [?, ?, ?, ?]> lut = tile(x = e, reps = tensor<int32, [4]>([1, 1, 1, 2147483647]))[name = string("lut")];
        tensor<int32, [?, ?]> i = fill(shape = tensor<int32, [2]>([0, 4]), value = int32(0))[name = string("i")];
        tensor<fp32, [?, ?]> big = constexpr_lut_to_dense(lut = lut, indices = i, vector_axis = int32(1))[name = string("big")];)",
            "vectors of 4611686014132420609 values along axis 1 of indices [0, 4] make an axis of more "
            "positions than can be counted"},
        HostileCase{
            "LutToSparseVectorsPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> e = fill(shape = tensor<int32, [3]>([1, 0, 2147483647]), value = fp32(0))[name = string("e")];
        tensor<fp32, [?, ?, ?]> lut = tile(x = e, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("lut")];
        tensor<int32, [?]> m = fill(shape = tensor<int32, [1]>([4]), value = int32(0))[name = string("m")];
        tensor<int32, [?]> i = fill(shape = tensor<int32, [1]>([0]), value = int32(0))[name = string("i")];
        (tensor<int32, [?]> big, tensor<fp32, [?]> values) = constexpr_lut_to_sparse(indices_mask = m, indices_nonzero_data = i, lut = lut, vector_axis = int32(0))[name = string("big")];)",
            "vectors of 4611686014132420609 values along axis 0 of indices_mask [4] make an axis of more "
            "positions than can be counted"},
        // An axis of 2^32 - 2 beside an empty batch: its length was given as -2.
        HostileCase{
            "ShapeOfAnAxisPastInt32",
            R"(tensor<fp32, [?, ?]> z = fill(shape = tensor<int32, [2]>([0, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?]> w = tile(x = z, reps = tensor<int32, [2]>([1, 2]))[name = string("w")];
        tensor<int32, [2]> big = shape(x = w)[name = string("big")];)",
            "axis 1 of x [0, 4294967294] is longer than a 32-bit integer holds"},
        HostileCase{
            "ConcatOfEmptyTensorsPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 1, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> big = concat(values = (w, w, w), axis = int32(2), interleave = bool(false))[name = string("big")];)",
            "values of [0, 1, 4611686014132420609] and [0, 1, 4611686014132420609] make an axis 2 of more "
            "positions than can be counted"},
        HostileCase{
            "StringsAmongConcatValues",
            R"(tensor<fp32, [?, ?]> big = concat(values = (c, string("x")), axis = int32(0), interleave = bool(false))[name = string("big")];)",
            "argument 'values' takes float or integer or bool values, not the string literal"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tensors have at most 8 dimensions. An op whose result would have more, a constant or a function
// input declared with more, is unsupported, and the error says where: the op's, the constant's or
// the input's name. The message was the shape's own ("tensors of more than 8 dimensions are not
// supported"), naming nothing, and an input was refused only when a prediction bound it.
TEST(RankLimitTest, MoreDimensionsThanATensorMayHaveAreUnsupportedNamingTheirPlace) {
    ::testing::TemporaryDirectory tmp;
    ::testing::ProgramRunner runner(tmp.path());
    const std::vector<std::int64_t> nine(9, 1);
    struct Case {
        const char* statements;  // make "big" from the 2 x 2 constant c and the input x
        bool nineDimensionalInput;
        const char* error;
    };
    const Case cases[] = {
        {R"(tensor<fp32, [?]> big = expand_dims(x = c, axes = tensor<int32, [7]>([0, 1, 2, 3, 4, 5, 6]))[name = string("big")];)",
         false, "op 'big' (expand_dims, line 5): tensors of more than 8 dimensions are not supported"},
        {R"(tensor<fp32, [?]> big = reshape(x = x, shape = tensor<int32, [9]>([1, 1, 1, 1, 1, 1, 1, 1, 1]))[name = string("big")];)",
         false, "op 'big' (reshape, line 5): tensors of more than 8 dimensions are not supported"},
        {R"(tensor<fp32, [?]> e = expand_dims(x = c, axes = tensor<int32, [6]>([0, 1, 2, 3, 4, 5]))[name = string("e")];
        tensor<fp32, [?]> big = stack(values = (e, e), axis = int32(0))[name = string("big")];)",
         false, "op 'big' (stack, line 6): tensors of more than 8 dimensions are not supported"},
        {R"(tensor<fp32, [1, 1, 1, 1, 1, 1, 1, 1, 1]> big = const()[name = string("big"), val = tensor<fp32, [1, 1, 1, 1, 1, 1, 1, 1, 1]>([1])];)",
         false,
         "constant 'big': tensor<fp32, [1, 1, 1, 1, 1, 1, 1, 1, 1]> has more than 8 dimensions; tensors of "
         "more are not supported"},
        {R"(tensor<fp32, [1, 1, 1, 1, 1, 1, 1, 1, 1]> big = relu(x = x)[name = string("big")];)", true,
         "function 'main' takes 'x' as tensor<fp32, [1, 1, 1, 1, 1, 1, 1, 1, 1]>, more than 8 dimensions; "
         "tensors of more are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statements);
        const std::string body =
            "        tensor<fp32, [2, 2]> c = const()[name = string(\"c\"), val = "
            "tensor<fp32, [2, 2]>([[1, 2], [3, 4]])];\n        " +
            std::string(c.statements);
        auto x = c.nineDimensionalInput ? ::testing::makeArray(nine, {1}) : ::testing::makeArray({1}, {1});
        MLModelError::Code code = MLModelError::Code::io;
        const std::string message = ::testing::errorMessage(
            [&] {
                runner.run(body, {"big"}, {{"x", x}});
            },
            &code);
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        EXPECT_EQ(code, MLModelError::Code::unsupported);
    }
}

// An op that keeps its input's shape takes a scalar as one axis of one position. Axis 0 named it
// while its last axis, -1 (the default of softmax, argsort, arg-reductions), was "out of range for
// rank 0": both now name it, with one result.
TEST(ScalarAxisTest, TheLastAxisOfAScalarIsItsAxisZero) {
    ::testing::TemporaryDirectory tmp;
    ::testing::ProgramRunner runner(tmp.path());
    struct Case {
        const char* type;
        const char* call;  // with "@" for the axis
        float expected;
    };
    const Case cases[] = {
        {"fp32", "softmax(x = s, axis = int32(@))", 1.0f},
        {"fp32", "cumsum(x = s, axis = int32(@), exclusive = bool(true))", 0.0f},
        {"int32", "argsort(x = s, axis = int32(@))", 0.0f},
        {"int32", "reduce_argmax(x = s, axis = int32(@), keep_dims = bool(false))", 0.0f},
        {"fp32", "reduce_sum(x = s, axes = tensor<int32, [1]>([@]), keep_dims = bool(false))", 5.0f},
        {"fp32", "layer_norm(x = s, axes = tensor<int32, [1]>([@]), beta = tensor<fp32, [1]>([2]))", 2.0f},
    };
    for (const auto& c : cases) {
        for (const char* axis : {"0", "-1"}) {
            std::string call = c.call;
            call.replace(call.find('@'), 1, axis);
            SCOPED_TRACE(call);
            const std::string body =
                "        tensor<fp32, []> s = const()[name = string(\"s\"), val = fp32(5)];\n"
                "        tensor<" +
                std::string(c.type) + ", []> y = " + call + "[name = string(\"y\")];";
            std::vector<float> values;
            const std::string message = ::testing::errorMessage([&] {
                values = ::testing::ProgramRunner::values(
                    *runner.run(body, {"y"}, {{"x", ::testing::makeArray({1}, {1})}}), "y");
            });
            EXPECT_EQ(message, "<no error>");
            EXPECT_EQ(values, std::vector<float>{c.expected});
        }
    }
}

// Ops over tensors without elements whose other axes are long ([2147483647, 65535, 0]): a valid
// model, whose results are empty too. Each op looped over the outer and inner positions of an axis
// (2^47 of them, doing nothing), or sized a table by a padded axis, before seeing that there was
// nothing to write; each must load at once and give the empty result's shape.
struct EmptyCase {
    const char* name;
    const char* statement;  // makes "big" from e, m, ei and h (see the program below)
    std::vector<std::int64_t> shape;
};

class EmptyResultsTest : public testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyResultsTest, LoadAndGiveTheEmptyShape) {
    ::testing::TemporaryDirectory tmp;
    ::testing::ProgramRunner runner(tmp.path());
    const std::string body = R"(
        tensor<fp32, [?, ?, ?]> e = fill(shape = tensor<int32, [3]>([2147483647, 65535, 0]), value = fp32(1))[name = string("e")];
        tensor<fp32, [?, ?, ?]> m = fill(shape = tensor<int32, [3]>([65535, 0, 2147483647]), value = fp32(1))[name = string("m")];
        tensor<int32, [?, ?, ?]> ei = fill(shape = tensor<int32, [3]>([2147483647, 65535, 0]), value = int32(0))[name = string("ei")];
        tensor<fp32, [?, ?]> h = fill(shape = tensor<int32, [2]>([65535, 0]), value = fp32(0))[name = string("h")];
        )" + std::string(GetParam().statement);
    const auto out = runner.run(body, {"big"}, {{"x", ::testing::makeArray({1}, {1})}});
    EXPECT_EQ(::testing::ProgramRunner::shape(*out, "big"), GetParam().shape);
}

INSTANTIATE_TEST_SUITE_P(
    Ops, EmptyResultsTest,
    testing::Values(
        EmptyCase{
            "Concat",
            R"(tensor<fp32, [?, ?, ?]> big = concat(values = (e, e), axis = int32(2), interleave = bool(false))[name = string("big")];)",
            {2147483647, 65535, 0}},
        EmptyCase{
            "Split",
            R"((tensor<fp32, [?, ?, ?]> big, tensor<fp32, [?, ?, ?]> rest) = split(x = e, axis = int32(2), num_splits = int32(2))[name = string("big")];)",
            {2147483647, 65535, 0}},
        EmptyCase{
            "Stack",
            R"(tensor<fp32, [?, ?, ?, ?]> big = stack(values = (e, e), axis = int32(2))[name = string("big")];)",
            {2147483647, 65535, 2, 0}},
        EmptyCase{
            "Gather",
            R"(tensor<fp32, [?, ?, ?]> big = gather(x = e, indices = tensor<int32, [2]>([0, -1]), axis = int32(1))[name = string("big")];)",
            {2147483647, 2, 0}},
        EmptyCase{
            "GatherAlongAxis",
            R"(tensor<fp32, [?, ?, ?]> big = gather_along_axis(x = e, indices = ei, axis = int32(1))[name = string("big")];)",
            {2147483647, 65535, 0}},
        EmptyCase{
            "Scatter",
            R"(tensor<fp32, [?, ?, ?]> u = fill(shape = tensor<int32, [3]>([2147483647, 1, 0]), value = fp32(1))[name = string("u")];
        tensor<fp32, [?, ?, ?]> big = scatter(data = e, indices = tensor<int32, [1]>([0]), updates = u, axis = int32(1), mode = string("add"))[name = string("big")];)",
            {2147483647, 65535, 0}},
        EmptyCase{
            "ScatterAlongAxis",
            R"(tensor<fp32, [?, ?, ?]> big = scatter_along_axis(data = e, indices = ei, updates = e, axis = int32(1), mode = string("update"))[name = string("big")];)",
            {2147483647, 65535, 0}},
        EmptyCase{
            "OneHot",
            R"(tensor<int32, [?, ?]> i = fill(shape = tensor<int32, [2]>([2147483647, 0]), value = int32(0))[name = string("i")];
        tensor<fp32, [?, ?, ?]> big = one_hot(indices = i, one_hot_vector_size = int32(65535), axis = int32(1))[name = string("big")];)",
            {2147483647, 65535, 0}},
        EmptyCase{"Cumsum",
                  R"(tensor<fp32, [?, ?, ?]> big = cumsum(x = m, axis = int32(1))[name = string("big")];)",
                  {65535, 0, 2147483647}},
        EmptyCase{
            "Topk",
            R"((tensor<fp32, [?, ?, ?]> big, tensor<int32, [?, ?, ?]> at) = topk(x = m, k = int32(0), axis = int32(1))[name = string("big")];)",
            {65535, 0, 2147483647}},
        EmptyCase{"Argsort",
                  R"(tensor<int32, [?, ?, ?]> big = argsort(x = m, axis = int32(1))[name = string("big")];)",
                  {65535, 0, 2147483647}},
        EmptyCase{"SoftmaxOverAnInnerAxis",
                  R"(tensor<fp32, [?, ?, ?]> big = softmax(x = m, axis = int32(1))[name = string("big")];)",
                  {65535, 0, 2147483647}},
        EmptyCase{"SoftmaxOverTheLastAxis",
                  R"(tensor<fp32, [?, ?, ?]> big = softmax(x = e, axis = int32(-1))[name = string("big")];)",
                  {2147483647, 65535, 0}},
        EmptyCase{"Prelu",
                  R"(tensor<fp32, [?, ?, ?]> big = prelu(x = e, alpha = fp32(0.5))[name = string("big")];)",
                  {2147483647, 65535, 0}},
        EmptyCase{
            "BatchNorm",
            R"(tensor<fp32, [?, ?, ?]> x2 = fill(shape = tensor<int32, [3]>([2147483647, 2, 0]), value = fp32(1))[name = string("x2")];
        tensor<fp32, [?, ?, ?]> big = batch_norm(x = x2, mean = tensor<fp32, [2]>([0, 0]), variance = tensor<fp32, [2]>([1, 1]))[name = string("big")];)",
            {2147483647, 2, 0}},
        EmptyCase{"InstanceNorm",
                  R"(tensor<fp32, [?, ?, ?]> big = instance_norm(x = e)[name = string("big")];)",
                  {2147483647, 65535, 0}},
        EmptyCase{
            "LocalResponseNorm",
            R"(tensor<fp32, [?, ?, ?]> big = local_response_norm(x = e, size = int32(3))[name = string("big")];)",
            {2147483647, 65535, 0}},
        EmptyCase{"Lstm",
                  R"(tensor<fp32, [0, 0]> w = const()[name = string("w"), val = tensor<fp32, [0, 0]>([])];
        tensor<fp32, [?, ?, ?]> big = lstm(x = e, initial_h = h, initial_c = h, weight_ih = w, weight_hh = w, output_sequence = bool(true))[name = string("big")];)",
                  {2147483647, 65535, 0}},
        EmptyCase{"Gru",
                  R"(tensor<fp32, [0, 0]> w = const()[name = string("w"), val = tensor<fp32, [0, 0]>([])];
        tensor<fp32, [?, ?, ?]> big = gru(x = e, initial_h = h, weight_ih = w, weight_hh = w, output_sequence = bool(true))[name = string("big")];)",
                  {2147483647, 65535, 0}},
        EmptyCase{
            "Quantize",
            R"(tensor<fp32, [?]> scale = fill(shape = tensor<int32, [1]>([65535]), value = fp32(1))[name = string("scale")];
        tensor<int8, [?, ?, ?]> big = quantize(input = e, scale = scale, axis = int32(1), output_dtype = string("int8"))[name = string("big")];)",
            {2147483647, 65535, 0}},
        EmptyCase{
            "Dequantize",
            R"(tensor<fp32, [?]> scale = fill(shape = tensor<int32, [1]>([65535]), value = fp32(1))[name = string("scale")];
        tensor<fp32, [?, ?, ?]> big = dequantize(input = ei, scale = scale, axis = int32(1))[name = string("big")];)",
            {2147483647, 65535, 0}},
        EmptyCase{
            "AffineDequantize",
            R"(tensor<fp32, [?]> scale = fill(shape = tensor<int32, [1]>([65535]), value = fp32(1))[name = string("scale")];
        tensor<fp32, [?, ?, ?]> big = constexpr_affine_dequantize(quantized_data = ei, zero_point = int32(0), scale = scale, axis = int32(1))[name = string("big")];)",
            {2147483647, 65535, 0}},
        // The dimensions before the zero multiply past 64 bits: still no element, as with the zero
        // first.
        EmptyCase{
            "ZeroAfterAxesPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?]> z = fill(shape = tensor<int32, [4]>([2147483647, 2147483647, 2147483647, 0]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?, ?]> big = relu(x = z)[name = string("big")];)",
            {2147483647, 2147483647, 2147483647, 0}},
        EmptyCase{
            "ConstantWithAZeroAfterAxesPastTheCount",
            R"(tensor<fp32, [2147483647, 2147483647, 2147483647, 0]> k = const()[name = string("k"), val = tensor<fp32, [2147483647, 2147483647, 2147483647, 0]>([])];
        tensor<fp32, [?, ?, ?, ?]> big = relu(x = k)[name = string("big")];)",
            {2147483647, 2147483647, 2147483647, 0}},
        EmptyCase{
            "ReshapeToAZeroAfterAxesPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?]> big = reshape(x = h, shape = tensor<int32, [4]>([2147483647, 2147483647, 2147483647, 0]))[name = string("big")];)",
            {2147483647, 2147483647, 2147483647, 0}},
        // An empty outer axis before axes whose product passes 64 bits: the products of the axes
        // about the one an op works along, the strides and the matrix size overflowed (undefined;
        // the sanitizers abort).
        EmptyCase{
            "SoftmaxBeforeAxesPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?]> w = fill(shape = tensor<int32, [4]>([0, 2147483647, 2147483647, 2147483647]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?]> big = softmax(x = w, axis = int32(0))[name = string("big")];)",
            {0, 2147483647, 2147483647, 2147483647}},
        EmptyCase{
            "CumsumBeforeAxesPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?]> w = fill(shape = tensor<int32, [4]>([0, 2147483647, 2147483647, 2147483647]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?]> big = cumsum(x = w, axis = int32(0))[name = string("big")];)",
            {0, 2147483647, 2147483647, 2147483647}},
        EmptyCase{
            "TransposeBeforeAxesPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?]> w = fill(shape = tensor<int32, [4]>([0, 2147483647, 2147483647, 2147483647]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?]> big = transpose(x = w, perm = tensor<int32, [4]>([3, 2, 1, 0]))[name = string("big")];)",
            {2147483647, 2147483647, 2147483647, 0}},
        EmptyCase{
            "BandPartOfMatricesPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 1, 1]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> p = pad(x = z, pad = tensor<int32, [6]>([0, 0, 2147483647, 2147483647, 2147483647, 2147483647]), mode = string("constant"), constant_val = fp32(0))[name = string("p")];
        tensor<fp32, [?, ?, ?]> big = band_part(x = p, lower = int32(1), upper = int32(1))[name = string("big")];)",
            {0, 4294967295, 4294967295}},
        // An empty outer axis before a plane of (2^33 - 4)^2 positions, whose count passes 64 bits.
        EmptyCase{
            "UpsampleNearestOfPlanesPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 2147483647, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 4, 4]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> big = upsample_nearest_neighbor(x = w, scale_factor_height = fp32(1), scale_factor_width = fp32(1))[name = string("big")];)",
            {0, 8589934588, 8589934588}},
        // Frames beside an empty batch whose frequencies times frames pass 64 bits, one sample
        // apart: the result is empty however long, and needs no scratch for its samples.
        EmptyCase{
            "IstftOfFramesPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 3, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<complex64, [?, ?, ?]> s = complex(real_data = w, imag_data = w)[name = string("s")];
        tensor<fp32, [?, ?]> big = istft(input = s, n_fft = int32(4), hop_length = int32(1))[name = string("big")];)",
            {0, 4611686014132420612}},
        // Frames whose span passes 64 bits, trimmed by a length to what the result keeps.
        EmptyCase{
            "IstftOfFramesFarApartTrimmed",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 3, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 4]))[name = string("w")];
        tensor<complex64, [?, ?, ?]> s = complex(real_data = w, imag_data = w)[name = string("s")];
        tensor<fp32, [?, ?]> big = istft(input = s, n_fft = int32(4), hop_length = int32(2147483647), length = int32(8))[name = string("big")];)",
            {0, 8}},
        // Views of an empty tensor whose strides pass 64 bits: the factor squared times a plane of
        // (2^31 - 1)^2 positions, and windows 4 rows of (2^31 - 1)^2 apart, overflowed (undefined;
        // the sanitizers abort).
        EmptyCase{
            "PixelShuffleOfNoChannels",
            R"(tensor<fp32, [?, ?, ?, ?]> w = fill(shape = tensor<int32, [4]>([1, 0, 2147483647, 2147483647]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?]> big = pixel_shuffle(x = w, upscale_factor = int32(2147483647))[name = string("big")];)",
            {1, 0, 4611686014132420609, 4611686014132420609}},
        EmptyCase{
            "SlidingWindowsBeforeAxesPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?]> w = fill(shape = tensor<int32, [4]>([0, 2147483647, 2147483647, 2147483647]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?, ?]> big = sliding_windows(x = w, axis = int32(1), size = int32(1), stride = int32(4))[name = string("big")];)",
            {0, 536870912, 1, 2147483647, 2147483647}},
        // Index rows into a tensor whose axes after them multiply past 64 bits before its empty
        // last one: the size of the slice each row reads or writes overflowed (undefined; the
        // sanitizers abort).
        EmptyCase{
            "GatherNdOfSlicesPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?, ?]> w = fill(shape = tensor<int32, [5]>([2, 2147483647, 2147483647, 2147483647, 0]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?, ?]> big = gather_nd(x = w, indices = tensor<int32, [1, 1]>([[1]]))[name = string("big")];)",
            {1, 2147483647, 2147483647, 2147483647, 0}},
        EmptyCase{
            "ScatterNdOfSlicesPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?, ?]> w = fill(shape = tensor<int32, [5]>([2, 2147483647, 2147483647, 2147483647, 0]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?, ?]> u = fill(shape = tensor<int32, [5]>([1, 2147483647, 2147483647, 2147483647, 0]), value = fp32(1))[name = string("u")];
        tensor<fp32, [?, ?, ?, ?, ?]> big = scatter_nd(data = w, indices = tensor<int32, [1, 1]>([[1]]), updates = u, mode = string("add"))[name = string("big")];)",
            {2, 2147483647, 2147483647, 2147483647, 0}},
        // Rows of (2^31 - 1)^2 columns beside an empty batch: the offset of the first kept row
        // overflowed (undefined; the sanitizers abort).
        EmptyCase{
            "CropOfRowsPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 4, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> big = crop(x = w, crop_height = tensor<int32, [2]>([3, 0]), crop_width = tensor<int32, [2]>([0, 0]))[name = string("big")];)",
            {0, 1, 4611686014132420609}},
        // Slices starting rows of (2^31 - 1)^2 columns in, or taking every third such row, beside
        // an empty batch: their offsets and strides overflowed (undefined; the sanitizers abort).
        EmptyCase{
            "SliceByIndexOfRowsPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 4, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> big = slice_by_index(x = w, begin = tensor<int32, [3]>([0, 3, 0]), end = tensor<int32, [3]>([0, 4, 0]), end_mask = tensor<bool, [3]>([true, false, true]))[name = string("big")];)",
            {0, 1, 4611686014132420609}},
        EmptyCase{
            "SliceByIndexStridingRowsPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 4, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> big = slice_by_index(x = w, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([0, 4, 0]), stride = tensor<int32, [3]>([1, 3, 1]), end_mask = tensor<bool, [3]>([true, false, true]))[name = string("big")];)",
            {0, 2, 4611686014132420609}},
        EmptyCase{
            "SliceBySizeOfRowsPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 4, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> big = slice_by_size(x = w, begin = tensor<int32, [3]>([0, 3, 0]), size = tensor<int32, [3]>([-1, 1, -1]))[name = string("big")];)",
            {0, 1, 4611686014132420609}},
        // "same" padding of an empty batch of 2^63 - 2 positions: the start of the last output plus
        // the kernel passed 64 bits (undefined; the sanitizers abort), though the result does not.
        EmptyCase{
            "ConvSamePaddingOfAnAxisPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 1, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> w2 = tile(x = w, reps = tensor<int32, [3]>([1, 1, 2]))[name = string("w2")];
        tensor<fp32, [?, ?, ?]> p = pad(x = w2, pad = tensor<int32, [6]>([0, 0, 0, 0, 2147483647, 2147483647]), mode = string("constant"), constant_val = fp32(0))[name = string("p")];
        tensor<fp32, [?, ?, ?]> l = pad(x = p, pad = tensor<int32, [6]>([0, 0, 0, 0, 2147483647, 2147483647]), mode = string("constant"), constant_val = fp32(0))[name = string("l")];
        tensor<fp32, [?, ?, ?]> big = conv(x = l, weight = tensor<fp32, [1, 1, 4]>([[[1, 1, 1, 1]]]), pad_type = string("same"))[name = string("big")];)",
            {0, 1, 9223372036854775806}},
        EmptyCase{
            "AvgPoolSamePaddingOfAnAxisPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 1, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> w2 = tile(x = w, reps = tensor<int32, [3]>([1, 1, 2]))[name = string("w2")];
        tensor<fp32, [?, ?, ?]> p = pad(x = w2, pad = tensor<int32, [6]>([0, 0, 0, 0, 2147483647, 2147483647]), mode = string("constant"), constant_val = fp32(0))[name = string("p")];
        tensor<fp32, [?, ?, ?]> l = pad(x = p, pad = tensor<int32, [6]>([0, 0, 0, 0, 2147483647, 2147483647]), mode = string("constant"), constant_val = fp32(0))[name = string("l")];
        tensor<fp32, [?, ?, ?]> big = avg_pool(x = l, kernel_sizes = tensor<int32, [1]>([4]), pad_type = string("same"))[name = string("big")];)",
            {0, 1, 9223372036854775806}},
        // Three axes of 2^31 - 1 beside an empty batch: the positions of a plane passed 64 bits
        // before the empty result was seen (undefined; the sanitizers abort).
        EmptyCase{
            "ConvOfPlanesPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?, ?]> w = fill(shape = tensor<int32, [5]>([0, 1, 2147483647, 2147483647, 2147483647]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?, ?]> big = conv(x = w, weight = tensor<fp32, [1, 1, 1, 1, 1]>([[[[[1]]]]]))[name = string("big")];)",
            {0, 1, 2147483647, 2147483647, 2147483647}},
        EmptyCase{
            "MaxPoolOfPlanesPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?, ?]> w = fill(shape = tensor<int32, [5]>([0, 1, 2147483647, 2147483647, 2147483647]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?, ?]> big = max_pool(x = w, kernel_sizes = tensor<int32, [3]>([1, 1, 1]))[name = string("big")];)",
            {0, 1, 2147483647, 2147483647, 2147483647}},
        // Four axes resized to 2^31 - 1 positions beside an empty batch: every output position of
        // every axis was walked (2^33 steps) before seeing that nothing is written.
        EmptyCase{
            "ResizeOfAnEmptyBatch",
            R"(tensor<fp32, [?, ?, ?, ?, ?]> w = fill(shape = tensor<int32, [5]>([0, 1, 1, 1, 1]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?, ?]> big = resize(x = w, shape = tensor<int32, [4]>([2147483647, 2147483647, 2147483647, 2147483647]), interpolation_mode = string("LINEAR"))[name = string("big")];)",
            {0, 2147483647, 2147483647, 2147483647, 2147483647}},
        // Rows of (2^31 - 1)^2 columns beside an empty batch: the offset of the last row reversed
        // overflowed (undefined; the sanitizers abort).
        EmptyCase{
            "ReverseOfRowsPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 4, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([1, 1, 2147483647]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> big = reverse(x = w, axes = tensor<int32, [1]>([1]))[name = string("big")];)",
            {0, 4, 4611686014132420609}},
        // Three indices into the middle axis of data with (2^31 - 1)^2 outer positions and an empty
        // last axis: the count of the updates expected overflowed (undefined; the sanitizers abort).
        EmptyCase{
            "ScatterBesideOuterPositionsPastTheCount",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([2147483647, 3, 0]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> w = tile(x = z, reps = tensor<int32, [3]>([2147483647, 1, 1]))[name = string("w")];
        tensor<fp32, [?, ?, ?]> big = scatter(data = w, indices = tensor<int32, [3]>([0, 1, 2]), updates = w, axis = int32(1), mode = string("update"))[name = string("big")];)",
            {4611686014132420609, 3, 0}},
        // The normalised positions of axes beside an empty batch pass 64 bits: their count
        // overflowed (undefined; the sanitizers abort).
        EmptyCase{
            "LayerNormOfAxesPastTheCount",
            R"(tensor<fp32, [?, ?, ?, ?]> z = fill(shape = tensor<int32, [4]>([0, 2147483647, 2147483647, 2147483647]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?, ?]> big = layer_norm(x = z, axes = tensor<int32, [3]>([1, 2, 3]))[name = string("big")];)",
            {0, 2147483647, 2147483647, 2147483647}},
        // 2^32 - 2 queries of an empty batch: too many for a product's dimension, yet there is no
        // product to make (the model failed to load).
        EmptyCase{
            "AttentionOfLongQueriesInAnEmptyBatch",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 2147483647, 1]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> q = tile(x = z, reps = tensor<int32, [3]>([1, 2, 1]))[name = string("q")];
        tensor<fp32, [?, ?, ?]> kv = fill(shape = tensor<int32, [3]>([1, 1, 1]), value = fp32(1))[name = string("kv")];
        tensor<fp32, [?, ?, ?]> big = scaled_dot_product_attention(query = q, key = kv, value = kv)[name = string("big")];)",
            {0, 4294967294, 1}},
        // Padded axes of 2^32 - 1 beside an empty one: their index maps took 32 GB each.
        EmptyCase{
            "Pad",
            R"(tensor<fp32, [?, ?, ?]> z = fill(shape = tensor<int32, [3]>([0, 1, 1]), value = fp32(1))[name = string("z")];
        tensor<fp32, [?, ?, ?]> big = pad(x = z, pad = tensor<int32, [6]>([0, 0, 2147483647, 2147483647, 2147483647, 2147483647]), mode = string("constant"), constant_val = fp32(0))[name = string("big")];)",
            {0, 4294967295, 4294967295}}),
    [](const auto& info) { return std::string(info.param.name); });

// The memory budget replaces the element limit: a tile of 16 MB loads by default and fails under a
// budget of 1 MB (also after the default load folded it once), and loads under 32 MB.
TEST(MemoryBudgetTest, TensorsPastTheBudgetFailNamingTheOp) {
    ::testing::TemporaryDirectory tmp;
    const fs::path bundle = bundleOf(tmp.path(), "budget.mlmodelc", R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 2]> x) {
        tensor<fp32, [2, 2]> c = const()[name = string("c"), val = tensor<fp32, [2, 2]>([[1, 2], [3, 4]])];
        tensor<fp32, [2000, 2000]> big = tile(x = c, reps = tensor<int32, [2]>([1000, 1000]))[name = string("big")];
        tensor<fp32, [1, 1]> s = reduce_sum(x = big, axes = tensor<int32, [2]>([0, 1]), keep_dims = bool(true))[name = string("s")];
        tensor<fp32, [2, 2]> y = add(x = x, y = s)[name = string("y")];
    } -> (y);
}
)");
    EXPECT_NO_THROW(MLModel::load(bundle));
    MLModelConfiguration configuration;
    configuration.memoryBudgetBytes = 1 << 20;
    try {
        MLModel::load(bundle, configuration);
        FAIL() << "loaded";
    } catch (const MLModelError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("'big'"), std::string::npos) << message;
        EXPECT_NE(message.find("needs more than the memory budget of 1048576 bytes"), std::string::npos)
            << message;
    }
    configuration.memoryBudgetBytes = 32 << 20;
    EXPECT_NO_THROW(MLModel::load(bundle, configuration));
}

// Scratch an op sizes from its shapes is held to the budget like its outputs. Each program's tensors
// take at most 64 KB, while the op's scratch takes 1.5 to 16 MB: it loads by default and under a
// budget of 32 MB, and fails under one of 1 MB naming the op (it was made whatever the budget).
struct ScratchCase {
    const char* name;
    const char* statements;  // make "big"
};

class ScratchBudgetTest : public testing::TestWithParam<ScratchCase> {};

TEST_P(ScratchBudgetTest, ScratchPastTheBudgetFailsNamingTheOp) {
    ::testing::TemporaryDirectory tmp;
    const fs::path bundle = bundleOf(tmp.path(), "scratch.mlmodelc", R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 2]> x) {
        )" + std::string(GetParam().statements) + R"(
        tensor<fp32, [2, 2]> y = relu(x = x)[name = string("y")];
    } -> (y);
}
)");
    EXPECT_NO_THROW(MLModel::load(bundle));
    MLModelConfiguration configuration;
    configuration.memoryBudgetBytes = 1 << 20;
    const std::string message = ::testing::errorMessage([&] { MLModel::load(bundle, configuration); });
    EXPECT_NE(message.find("'big'"), std::string::npos) << message;
    EXPECT_NE(message.find("elements of 4 bytes, more than the memory budget of 1048576 bytes"),
              std::string::npos)
        << message;
    configuration.memoryBudgetBytes = 32 << 20;
    EXPECT_NO_THROW(MLModel::load(bundle, configuration));
}

INSTANTIATE_TEST_SUITE_P(
    Ops, ScratchBudgetTest,
    testing::Values(
        ScratchCase{
            "Conv",
            R"(tensor<fp32, [?, ?, ?]> xs = fill(shape = tensor<int32, [3]>([1, 1, 4096]), value = fp32(1))[name = string("xs")];
        tensor<fp32, [?, ?, ?]> ws = fill(shape = tensor<int32, [3]>([2, 1, 1024]), value = fp32(1))[name = string("ws")];
        tensor<fp32, [?, ?, ?]> big = conv(x = xs, weight = ws)[name = string("big")];)"},
        ScratchCase{
            "ConvTranspose",
            R"(tensor<fp32, [?, ?, ?]> xs = fill(shape = tensor<int32, [3]>([1, 1, 1024]), value = fp32(1))[name = string("xs")];
        tensor<fp32, [?, ?, ?]> ws = fill(shape = tensor<int32, [3]>([1, 1, 1024]), value = fp32(1))[name = string("ws")];
        tensor<fp32, [?, ?, ?]> big = conv_transpose(x = xs, weight = ws)[name = string("big")];)"},
        ScratchCase{
            "ResizeBilinear",
            R"(tensor<fp32, [?, ?, ?, ?]> w = fill(shape = tensor<int32, [4]>([1, 1, 1, 4096]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?, ?]> big = resize_bilinear(x = w, target_size_height = int32(1024), target_size_width = int32(1))[name = string("big")];)"},
        ScratchCase{
            "Lstm",
            R"(tensor<fp32, [?, ?, ?]> xs = fill(shape = tensor<int32, [3]>([16384, 8, 0]), value = fp32(0))[name = string("xs")];
        tensor<fp32, [4, 0]> wi = fill(shape = tensor<int32, [2]>([4, 0]), value = fp32(0))[name = string("wi")];
        tensor<fp32, [4, 1]> wh = fill(shape = tensor<int32, [2]>([4, 1]), value = fp32(0.5))[name = string("wh")];
        tensor<fp32, [8, 1]> h = fill(shape = tensor<int32, [2]>([8, 1]), value = fp32(0))[name = string("h")];
        tensor<fp32, [?, ?, ?]> big = lstm(x = xs, initial_h = h, initial_c = h, weight_ih = wi, weight_hh = wh)[name = string("big")];)"},
        ScratchCase{
            "Gru",
            R"(tensor<fp32, [?, ?, ?]> xs = fill(shape = tensor<int32, [3]>([16384, 8, 0]), value = fp32(0))[name = string("xs")];
        tensor<fp32, [3, 0]> wi = fill(shape = tensor<int32, [2]>([3, 0]), value = fp32(0))[name = string("wi")];
        tensor<fp32, [3, 1]> wh = fill(shape = tensor<int32, [2]>([3, 1]), value = fp32(0.5))[name = string("wh")];
        tensor<fp32, [8, 1]> h = fill(shape = tensor<int32, [2]>([8, 1]), value = fp32(0))[name = string("h")];
        tensor<fp32, [?, ?, ?]> big = gru(x = xs, initial_h = h, weight_ih = wi, weight_hh = wh)[name = string("big")];)"},
        ScratchCase{
            "Attention",
            R"(tensor<fp32, [?, ?, ?]> q = fill(shape = tensor<int32, [3]>([1, 1024, 1]), value = fp32(1))[name = string("q")];
        tensor<fp32, [?, ?, ?]> big = scaled_dot_product_attention(query = q, key = q, value = q)[name = string("big")];)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A short-time transform of an empty batch has an empty result, whatever its n_fft: it made its
// plan and the scratch of a frame (8 MB for 2^20 points) first, failing under a budget of 1 MB.
TEST(MemoryBudgetTest, AnEmptyTransformNeedsNoScratch) {
    ::testing::TemporaryDirectory tmp;
    const fs::path bundle = bundleOf(tmp.path(), "stft.mlmodelc", R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 2]> x) {
        tensor<fp32, [?, ?]> e = fill(shape = tensor<int32, [2]>([0, 1048576]), value = fp32(1))[name = string("e")];
        tensor<complex64, [?, ?, ?]> s = stft(input = e, n_fft = int32(1048576))[name = string("s")];
        tensor<fp32, [?, ?, ?]> big = complex_abs(x = s)[name = string("big")];
        tensor<fp32, [2, 2]> y = relu(x = x)[name = string("y")];
    } -> (y, big);
}
)");
    MLModelConfiguration configuration;
    configuration.memoryBudgetBytes = 1 << 20;
    const auto model = MLModel::load(bundle, configuration);
    const std::map<std::string, MLFeatureValue> inputs{
        {"x", MLFeatureValue(::testing::makeArray({2, 2}, {1, 2, 3, 4}))}};
    const auto out = model->prediction(MLDictionaryFeatureProvider(inputs));
    EXPECT_EQ(out->featureValue("big")->multiArrayValue()->shape(),
              (std::vector<std::int64_t>{0, 524289, 1}));
}

// Weights stored as packed bits take 32 times their size once loaded; the budget is checked before
// they are expanded. 2^20 one-bit values (128 KiB in the file) need 4 MiB.
TEST(MemoryBudgetTest, PackedWeightsAreCheckedBeforeTheyAreExpanded) {
    ::testing::TemporaryDirectory tmp;
    ::testing::BundleWriter bundle(tmp.path() / "bits.mlmodelc");
    bundle.weight("bits", std::vector<std::int32_t>(std::size_t{1} << 20, 1), {1024, 1024},
                  ::testing::BundleWriter::WeightType::uint1);
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x) {
        {{bits}}
        tensor<fp32, [2]> y = relu(x = x)[name = string("y")];
    } -> (y);
}
)");
    bundle.write();
    MLModelConfiguration configuration;
    configuration.memoryBudgetBytes = 1 << 20;
    const std::string message = ::testing::errorMessage([&] { MLModel::load(bundle.path(), configuration); });
    EXPECT_NE(
        message.find("constant 'bits': tensor<uint1, [1024, 1024]> needs more than the memory budget of "
                     "1048576 bytes"),
        std::string::npos)
        << message;
    configuration.memoryBudgetBytes = 4 << 20;
    EXPECT_NO_THROW(MLModel::load(bundle.path(), configuration));
}

}  // namespace
}  // namespace platform::coreml::mil
