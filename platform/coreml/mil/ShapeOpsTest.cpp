/*
 * Runs small MIL programs made of shape-changing ops and compares what comes out with values
 * written by hand or worked out index by index. Most inputs count 0, 1, 2, ..., so a value is its
 * own row-major position in the input and an output shows where its elements came from. Tests of a
 * single statement go through the fixture's helper, which fixes the names `x` and `y`; those with
 * several inputs or outputs hand a whole program to the shared runner. Rejected arguments are
 * checked by capturing the error message and searching it for a fragment.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;
using Shape64 = std::vector<std::int64_t>;

// Floats hold whole numbers exactly up to 2^24, far above the sizes used here, so no two positions
// share a value and exact comparison works. For n = 0 the result is empty.
std::vector<float> iota(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

// GoogleTest builds a new fixture for each test, so no directory or runner is carried from one
// test to the next.
class ShapeOpsTest : public ::testing::Test {
protected:
    // Runs one statement producing `y` from x = 0, 1, 2, ... of `shape`.
    std::shared_ptr<MLFeatureProvider> run(const std::string& statement, const Shape64& shape,
                                           MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
        // The product starts at 1, so an empty shape counts as one element, while a zero dimension
        // makes the whole count zero. {2, 3, 4} gives 24.
        std::size_t n = 1;
        for (auto d : shape) n *= static_cast<std::size_t>(d);
        // The statement must read `x` and define `y`, since those names are fixed here. `type`
        // sets only how the input array is stored; the output type is the one the statement
        // declares.
        return runner_.run("        " + statement, {"y"},
                           {{"x", ::testing::makeArray(shape, iota(n), type)}});
    }
    // Results come back as floats whatever the output type, which is why the int32 result of the
    // `shape` op can be compared with a float vector too.
    std::vector<float> values(const std::shared_ptr<MLFeatureProvider>& out) {
        return ProgramRunner::values(*out, "y");
    }
    Shape64 shape(const std::shared_ptr<MLFeatureProvider>& out) { return ProgramRunner::shape(*out, "y"); }

    ::testing::TemporaryDirectory tmp_;
    // Must stay declared after `tmp_`: members are initialised in order of declaration and this
    // one takes the directory's path. Destruction runs in reverse, so the runner goes before the
    // directory does.
    ProgramRunner runner_{tmp_.path()};
};

// In a reshape, -1 is worked out from the element count (24 / 3 = 8) and 0 copies the input's
// dimension at that place (2, leaving 24 / 2 = 12). The axes of expand_dims count in the result,
// so -1 is axis 3 of four. A squeeze without axes drops both dimensions of size 1, with axis 0
// just the first. flatten2d multiplies the dimensions before its axis into rows: 2 * 3 = 6.
TEST_F(ShapeOpsTest, ViewsChangeTheShapeAndKeepTheValues) {
    struct Case {
        const char* statement;
        Shape64 in, out;
    };
    const Case cases[] = {
        {"tensor<fp32, [3, 8]> y = reshape(x = x, shape = tensor<int32, [2]>([3, -1]))[name = "
         "string(\"y\")];",
         {2, 3, 4},
         {3, 8}},
        {"tensor<fp32, [2, 12]> y = reshape(x = x, shape = tensor<int32, [2]>([0, -1]))[name = "
         "string(\"y\")];",
         {2, 3, 4},
         {2, 12}},
        {"tensor<fp32, [2, 1, 3, 1]> y = expand_dims(x = x, axes = tensor<int32, [2]>([1, -1]))[name = "
         "string(\"y\")];",
         {2, 3},
         {2, 1, 3, 1}},
        {"tensor<fp32, [2, 3]> y = squeeze(x = x)[name = string(\"y\")];", {1, 2, 1, 3}, {2, 3}},
        {"tensor<fp32, [2, 1, 3]> y = squeeze(x = x, axes = tensor<int32, [1]>([0]))[name = string(\"y\")];",
         {1, 2, 1, 3},
         {2, 1, 3}},
        {"tensor<fp32, [6, 4]> y = flatten2d(x = x, axis = int32(2))[name = string(\"y\")];",
         {2, 3, 4},
         {6, 4}},
        {"tensor<fp32, [2, 3]> y = identity(x = x)[name = string(\"y\")];", {2, 3}, {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        auto out = run(c.statement, c.in);
        EXPECT_EQ(shape(out), c.out);
        // The expected vector takes its length from the output itself, so a wrong element count
        // would show only in the shape comparison above.
        EXPECT_EQ(values(out), iota(values(out).size()));
    }
}

TEST_F(ShapeOpsTest, TransposeReordersAxes) {
    auto out =
        run("tensor<fp32, [4, 2, 3]> y = transpose(x = x, perm = tensor<int32, [3]>([2, 0, 1]))[name = "
            "string(\"y\")];",
            {2, 3, 4});
    EXPECT_EQ(shape(out), (Shape64{4, 2, 3}));
    const auto y = values(out);
    for (std::int64_t k = 0; k < 24; ++k) {
        // For k = 5 the index is (0, 1, 2), that is x[1][2][0], and the expected value is (1 * 3 +
        // 2) * 4 + 0 = 20.
        const auto i = ::testing::indexOf(k, {4, 2, 3});  // (c, a, b) of x[a][b][c]
        EXPECT_EQ(y[static_cast<std::size_t>(k)], static_cast<float>((i[1] * 3 + i[2]) * 4 + i[0]));
    }
}

// Shapes large enough to be split over threads and copied in tiles, against an index-by-index
// reference.
TEST_F(ShapeOpsTest, LargeTransposesAndPadsMatchAReference) {
    struct Case {
        Shape64 shape;
        // Output axis d is input axis perm[d]. The cases swap the last two axes behind one or two
        // leading ones, swap two inner axes while the last stays in place, transpose a plain
        // matrix, and move all three axes at once.
        std::vector<int> perm;
    };
    const Case cases[] = {
        {{3, 70, 45}, {0, 2, 1}}, {{2, 3, 40, 33}, {0, 1, 3, 2}}, {{2, 50, 8, 30}, {0, 2, 1, 3}},
        {{40, 300}, {1, 0}},      {{6, 7, 9}, {2, 0, 1}},
    };
    for (const auto& c : cases) {
        std::string perm;
        // Builds the list as program text: {0, 2, 1} becomes "0, 2, 1", with no comma before the
        // first number.
        for (int p : c.perm) perm += (perm.empty() ? "" : ", ") + std::to_string(p);
        SCOPED_TRACE(perm);
        // The declared type gives one unknown dimension although the results have two to four
        // axes, so the shape has to be taken from the output and checked below.
        auto out = run("tensor<fp32, [?]> y = transpose(x = x, perm = [" + perm + "])[name = string(\"y\")];",
                       c.shape);
        const auto y = values(out);
        const auto strides = ::testing::stridesOf(c.shape);
        Shape64 outShape;
        for (int p : c.perm) outShape.push_back(c.shape[static_cast<std::size_t>(p)]);
        // An assertion that ends the test, because the loop below turns positions into indices
        // using `outShape`; with another shape its comparisons would mean nothing.
        ASSERT_EQ(shape(out), outShape);
        for (std::size_t k = 0; k < y.size(); ++k) {
            const auto index = ::testing::indexOf(static_cast<std::int64_t>(k), outShape);
            std::int64_t source = 0;
            // A step along output axis d is a step along input axis perm[d], so it is weighted by
            // that axis's stride. With shape {40, 300} and perm {1, 0}, k = 41 is output index (1,
            // 1), and the source is 1 * 1 + 1 * 300 = 301.
            for (std::size_t d = 0; d < index.size(); ++d)
                source += index[d] * strides[static_cast<std::size_t>(c.perm[d])];
            ASSERT_EQ(y[k], static_cast<float>(source)) << k;
        }
    }
    // Three padded axes, each mode, half precision with a constant that is no half value.
    for (const char* mode : {"constant", "reflect", "replicate"}) {
        SCOPED_TRACE(mode);
        const Shape64 in = {4, 30, 50};
        auto out =
            run(std::string("tensor<fp16, [?]> y = pad(x = x, pad = [1, 2, 3, 0, 2, 5], mode = string(\"") +
                    mode + "\"), constant_val = fp32(0.1))[name = string(\"y\")];",
                in, MLMultiArrayDataType::float16);
        const auto y = values(out);
        const Shape64 outShape = {7, 33, 57};
        ASSERT_EQ(shape(out), outShape);
        // The pad list holds a (before, after) pair for each axis: (1, 2), (3, 0), (2, 5). These
        // are the first numbers of the pairs; with the second ones the extents become 4 + 3 = 7,
        // 30 + 3 = 33 and 50 + 7 = 57.
        const std::int64_t before[] = {1, 3, 2};
        for (std::size_t k = 0; k < y.size(); ++k) {
            const auto index = ::testing::indexOf(static_cast<std::int64_t>(k), outShape);
            std::int64_t source = 0;
            bool constant = false;
            for (std::size_t d = 0; d < 3; ++d) {
                // Shifts the output index into input coordinates, so a negative result lies in the
                // padding before the data and one of `dim` or more in the padding after it.
                std::int64_t i = index[d] - before[d];
                const std::int64_t dim = in[d];
                if (i < 0 || i >= dim) {
                    // One axis in the border is enough to make the element constant. The index is
                    // still clamped below, but the source it leads to is then ignored.
                    if (std::string(mode) == "constant") constant = true;
                    // Reflection does not repeat the edge: on the axis of 50, -2 maps to 2 and 50
                    // maps to 2 * 49 - 50 = 48. A single fold is enough because each pad is
                    // smaller than its axis.
                    i = std::string(mode) == "reflect" ? (i < 0 ? -i : 2 * (dim - 1) - i)
                                                       : std::clamp<std::int64_t>(i, 0, dim - 1);
                }
                // Builds the row-major position one axis at a time: index (1, 2, 3) gives (1 * 30
                // + 2) * 50 + 3 = 1603. Positions run up to 5999, beyond the range where half
                // precision holds every whole number.
                source = source * dim + i;
            }
            // Values above 2048 are not all half-precision numbers: compare as the output holds them.
            ASSERT_EQ(y[k],
                      constant ? ::testing::toHalf(0.1f) : ::testing::toHalf(static_cast<float>(source)))
                << k;
        }
    }
}

// Negative bounds count from the end: columns -3 to -1 of four are 1 and 2. With negative strides,
// a set end_mask lets the slice run through index 0, so rows 2, 1, 0 and columns 3, 1 are taken. A
// set begin_mask replaces begin 5 by the start of the axis, and with end 0 no rows remain. Bounds
// past the axis are clamped: 9 and 20 both become 4, leaving no columns.
TEST_F(ShapeOpsTest, SliceByIndexFollowsPythonSlicing) {
    struct Case {
        const char* args;
        // Compared as well as the values because empty results have no values to tell them apart:
        // {0, 2} and {1, 0} both yield an empty vector.
        Shape64 out;
        std::vector<float> values;
    };
    // x is [3, 4]: rows 0..3, 4..7, 8..11.
    const Case cases[] = {
        {"begin = tensor<int32, [2]>([1, 1]), end = tensor<int32, [2]>([3, 4])",
         {2, 3},
         {5, 6, 7, 9, 10, 11}},
        {"begin = tensor<int32, [2]>([0, -3]), end = tensor<int32, [2]>([3, -1]), stride = tensor<int32, "
         "[2]>([2, 1])",
         {2, 2},
         {1, 2, 9, 10}},
        {"begin = tensor<int32, [2]>([2, 3]), end = tensor<int32, [2]>([0, 0]), stride = tensor<int32, "
         "[2]>([-1, -2]), "
         "end_mask = tensor<bool, [2]>([true, true])",
         {3, 2},
         {11, 9, 7, 5, 3, 1}},
        {"begin = tensor<int32, [2]>([1, 0]), end = tensor<int32, [2]>([2, 4]), squeeze_mask = tensor<bool, "
         "[2]>([true, false])",
         {4},
         {4, 5, 6, 7}},
        // A squeezed axis is indexed at begin, whatever end and stride say: x[-1] written with end 0,
        // x[1] with end 1 and a negative stride.
        {"begin = tensor<int32, [2]>([-1, 0]), end = tensor<int32, [2]>([0, 4]), squeeze_mask = tensor<bool, "
         "[2]>([true, false])",
         {4},
         {8, 9, 10, 11}},
        {"begin = tensor<int32, [2]>([1, 0]), end = tensor<int32, [2]>([1, 4]), stride = tensor<int32, "
         "[2]>([-1, 1]), squeeze_mask = tensor<bool, [2]>([true, false])",
         {4},
         {4, 5, 6, 7}},
        {"begin = tensor<int32, [2]>([5, 0]), end = tensor<int32, [2]>([0, 2]), begin_mask = tensor<bool, "
         "[2]>([true, false])",
         {0, 2},
         {}},
        {"begin = tensor<int32, [2]>([0, 9]), end = tensor<int32, [2]>([1, 20])", {1, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto out = run(
            std::string("tensor<fp32, [?]> y = slice_by_index(x = x, ") + c.args + ")[name = string(\"y\")];",
            {3, 4});
        EXPECT_EQ(shape(out), c.out);
        EXPECT_EQ(values(out), c.values);
    }
    // A squeezed index outside the axis is no element of it, as for gather.
    for (const char* begin : {"[3, 0]", "[-4, 0]"}) {
        SCOPED_TRACE(begin);
        // The axis has three rows, so valid indices run from -3 to 2, and 3 and -4 are the first
        // ones outside at either end. An ordinary slice bound would be clamped there; a squeezed
        // index has to name an existing row.
        const std::string message = ::testing::errorMessage([&] {
            run(std::string("tensor<fp32, [4]> y = slice_by_index(x = x, begin = tensor<int32, [2]>(") +
                    begin +
                    "), end = tensor<int32, [2]>([3, 4]), squeeze_mask = tensor<bool, [2]>([true, "
                    "false]))[name "
                    "= string(\"y\")];",
                {3, 4});
        });
        EXPECT_NE(message.find("slice_by_index"), std::string::npos) << message;
        EXPECT_NE(message.find("cannot squeeze axis 0"), std::string::npos) << message;
    }
}

// A size of -1 takes everything from begin to the end of the axis: from row 1 of three, that is
// two rows.
TEST_F(ShapeOpsTest, SliceBySizeTakesABlockAndRejectsOneOutside) {
    auto out =
        run("tensor<fp32, [2, 3]> y = slice_by_size(x = x, begin = tensor<int32, [2]>([1, 1]), size = "
            "tensor<int32, [2]>([-1, 3]))[name = string(\"y\")];",
            {3, 4});
    EXPECT_EQ(values(out), (std::vector<float>{5, 6, 7, 9, 10, 11}));
    // Two rows starting at row 2 would end at 4 on an axis of three. Unlike the bounds of
    // slice_by_index, this is an error and not shortened to fit.
    const std::string message = ::testing::errorMessage([&] {
        run("tensor<fp32, [2, 3]> y = slice_by_size(x = x, begin = tensor<int32, [2]>([2, 1]), size = "
            "tensor<int32, [2]>([2, 3]))[name = string(\"y\")];",
            {3, 4});
    });
    EXPECT_NE(message.find("exceeds axis 0"), std::string::npos) << message;
}

TEST_F(ShapeOpsTest, ConcatSplitAndStackMoveBlocks) {
    const auto a = iota(6);
    std::vector<float> b(4);
    // Starting at 100 keeps the values of `b` apart from those of `a`, so each output element
    // shows which input it came from.
    std::iota(b.begin(), b.end(), 100.0f);
    // The later statements work on earlier results. The split, whose axis -1 is the last one, cuts
    // `c` after column 2, inside the part that came from `a`, so `s1` mixes both inputs. Stacking
    // adds a new axis of length 2 and keeps each row whole (0, 1 then 100, 101), while
    // interleaving takes columns in turn (0, 100, 1, 101).
    auto out = runner_.run(R"(
        tensor<fp32, [2, 5]> c = concat(values = (a, b), axis = int32(1))[name = string("c")];
        (tensor<fp32, [2, 2]> s0, tensor<fp32, [2, 3]> s1) = split(x = c, split_sizes = tensor<int32, [2]>([2, 3]), axis = int32(-1))[name = string("s")];
        tensor<fp32, [2, 2, 2]> k = stack(values = (s0, b), axis = int32(1))[name = string("k")];
        tensor<fp32, [2, 4]> i = concat(values = (s0, b), axis = int32(1), interleave = bool(true))[name = string("i")];)",
                           {"c", "s0", "s1", "k", "i"},
                           {{"a", ::testing::makeArray({2, 3}, a)}, {"b", ::testing::makeArray({2, 2}, b)}});
    EXPECT_EQ(ProgramRunner::values(*out, "c"), (std::vector<float>{0, 1, 2, 100, 101, 3, 4, 5, 102, 103}));
    EXPECT_EQ(ProgramRunner::values(*out, "s0"), (std::vector<float>{0, 1, 3, 4}));
    EXPECT_EQ(ProgramRunner::values(*out, "s1"), (std::vector<float>{2, 100, 101, 5, 102, 103}));
    EXPECT_EQ(ProgramRunner::shape(*out, "k"), (Shape64{2, 2, 2}));
    EXPECT_EQ(ProgramRunner::values(*out, "k"), (std::vector<float>{0, 1, 100, 101, 3, 4, 102, 103}));
    EXPECT_EQ(ProgramRunner::values(*out, "i"), (std::vector<float>{0, 100, 1, 101, 3, 102, 4, 103}));
}

TEST_F(ShapeOpsTest, SplitIntoEqualPartsNeedsADivisibleAxis) {
    // Six columns in three parts give two each, so the last part starts at column 4. The middle
    // part is defined by the program but not requested as an output.
    auto out = runner_.run(R"(
        (tensor<fp32, [1, 2]> p0, tensor<fp32, [1, 2]> p1, tensor<fp32, [1, 2]> p2) = split(x = x, num_splits = int32(3), axis = int32(1))[name = string("p")];)",
                           {"p0", "p2"}, {{"x", ::testing::makeArray({1, 6}, iota(6))}});
    EXPECT_EQ(ProgramRunner::values(*out, "p0"), (std::vector<float>{0, 1}));
    EXPECT_EQ(ProgramRunner::values(*out, "p2"), (std::vector<float>{4, 5}));
    // Five columns in two parts leave a remainder of one, which must be reported and not given to
    // one of the parts.
    const std::string message = ::testing::errorMessage([&] {
        runner_.run(R"(
        (tensor<fp32, [1, 2]> p0, tensor<fp32, [1, 2]> p1) = split(x = x, num_splits = int32(2), axis = int32(1))[name = string("p")];)",
                    {"p0"}, {{"x", ::testing::makeArray({1, 5}, iota(5))}});
    });
    EXPECT_NE(message.find("cannot split 5 into 2 equal parts"), std::string::npos) << message;
}

TEST_F(ShapeOpsTest, PadModesFillTheBorder) {
    // Two pad numbers apply to the last axis, four to both axes in order: [1, 0, 0, 1] adds a row
    // above and a column on the right, filled with zeros by default. In the reflect case, row 0 1
    // 2 gains 2 1 in front and 1 behind, without repeating the edge value.
    struct Case {
        const char* args;
        Shape64 out;
        std::vector<float> values;
    };
    // x is [2, 3]: 0 1 2 / 3 4 5. Only the last axis is padded here.
    const Case cases[] = {
        {"pad = tensor<int32, [2]>([1, 2]), mode = string(\"constant\"), constant_val = fp32(-1)",
         {2, 6},
         {-1, 0, 1, 2, -1, -1, -1, 3, 4, 5, -1, -1}},
        {"pad = tensor<int32, [2]>([2, 1]), mode = string(\"reflect\")",
         {2, 6},
         {2, 1, 0, 1, 2, 1, 5, 4, 3, 4, 5, 4}},
        {"pad = tensor<int32, [2]>([1, 2]), mode = string(\"replicate\")",
         {2, 6},
         {0, 0, 1, 2, 2, 2, 3, 3, 4, 5, 5, 5}},
        {"pad = tensor<int32, [4]>([1, 0, 0, 1])", {3, 4}, {0, 0, 0, 0, 0, 1, 2, 0, 3, 4, 5, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto out = run(std::string("tensor<fp32, [?]> y = pad(x = x, ") + c.args + ")[name = string(\"y\")];",
                       {2, 3});
        EXPECT_EQ(shape(out), c.out);
        EXPECT_EQ(values(out), c.values);
    }
    // Reflecting three places before the data would need index 3, but an axis of three ends at
    // index 2. The largest reflect pad is therefore one less than the dimension.
    const std::string message = ::testing::errorMessage([&] {
        run("tensor<fp32, [?]> y = pad(x = x, pad = tensor<int32, [2]>([3, 0]), mode = "
            "string(\"reflect\"))[name = string(\"y\")];",
            {2, 3});
    });
    EXPECT_NE(message.find("reflect padding must be smaller"), std::string::npos) << message;
}

TEST_F(ShapeOpsTest, TileReverseAndShape) {
    // Each row is repeated along the last axis before the next row begins, and then the whole
    // block of rows is repeated: 0 1 2 0 1 2, then 3 4 5 3 4 5, then both again.
    auto tiled =
        run("tensor<fp32, [4, 6]> y = tile(x = x, reps = tensor<int32, [2]>([2, 2]))[name = string(\"y\")];",
            {2, 3});
    EXPECT_EQ(values(tiled),
              (std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5, 0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
    auto reversed =
        run("tensor<fp32, [2, 3]> y = reverse(x = x, axes = tensor<int32, [1]>([1]))[name = string(\"y\")];",
            {2, 3});
    EXPECT_EQ(values(reversed), (std::vector<float>{2, 1, 0, 5, 4, 3}));
    // Without axes every axis is reversed, which for a full tensor is the same as reading its
    // values backwards.
    auto all = run("tensor<fp32, [2, 3]> y = reverse(x = x)[name = string(\"y\")];", {2, 3});
    EXPECT_EQ(values(all), (std::vector<float>{5, 4, 3, 2, 1, 0}));
    auto dims = run("tensor<int32, [3]> y = shape(x = x)[name = string(\"y\")];", {2, 3, 5});
    EXPECT_EQ(values(dims), (std::vector<float>{2, 3, 5}));
}

TEST_F(ShapeOpsTest, FillAndRangeBuildTensorsFromRuntimeValues) {
    // The shape and the end of the first range come from the input while the program runs: dims is
    // [2, 6], the slice takes [6], and the squeeze turns it into the scalar 6 that range_1d needs.
    // The end is excluded in both directions, so `r` stops at 5 and `g` at 0.25. The step of 0.25
    // is exact in binary, which allows exact comparison.
    auto out = runner_.run(R"(
        tensor<int32, [2]> dims = shape(x = x)[name = string("dims")];
        tensor<fp32, [?, ?]> f = fill(shape = dims, value = fp32(2.5))[name = string("f")];
        tensor<int32, [1]> n = slice_by_size(x = dims, begin = tensor<int32, [1]>([1]), size = tensor<int32, [1]>([1]))[name = string("n")];
        tensor<int32, []> end = squeeze(x = n)[name = string("end")];
        tensor<int32, [?]> r = range_1d(start = int32(1), end = end, step = int32(2))[name = string("r")];
        tensor<fp32, [?]> g = range_1d(start = fp32(1), end = fp32(0), step = fp32(-0.25))[name = string("g")];)",
                           {"f", "r", "g"}, {{"x", ::testing::makeArray({2, 6}, iota(12))}});
    EXPECT_EQ(ProgramRunner::shape(*out, "f"), (Shape64{2, 6}));
    EXPECT_EQ(ProgramRunner::values(*out, "f"), std::vector<float>(12, 2.5f));
    EXPECT_EQ(ProgramRunner::values(*out, "r"), (std::vector<float>{1, 3, 5}));
    EXPECT_EQ(ProgramRunner::values(*out, "g"), (std::vector<float>{1, 0.75f, 0.5f, 0.25f}));
}

TEST_F(ShapeOpsTest, SliceUpdateWritesTheSliceAndKeepsTheRest) {
    // For `a`, rows 1 and 2 with columns 1 and 3 are the positions 5, 7, 9 and 11. For `b`, the
    // squeezed row axis is missing from the update, so four values fill row 2. Since `b` still
    // expects 5 and 7 in row 1, the first update must not write into `x` itself.
    auto out = runner_.run(R"(
        tensor<fp32, [3, 4]> a = slice_update(x = x, update = u, begin = tensor<int32, [2]>([1, 1]), end = tensor<int32, [2]>([3, 4]), stride = tensor<int32, [2]>([1, 2]))[name = string("a")];
        tensor<fp32, [3, 4]> b = slice_update(x = x, update = r, begin = tensor<int32, [2]>([2, 0]), end = tensor<int32, [2]>([3, 4]), squeeze_mask = tensor<bool, [2]>([true, false]))[name = string("b")];)",
                           {"a", "b"},
                           {{"x", ::testing::makeArray({3, 4}, iota(12))},
                            {"u", ::testing::makeArray({2, 2}, {-1, -2, -3, -4})},
                            {"r", ::testing::makeArray({4}, {9, 9, 9, 9})}});
    EXPECT_EQ(ProgramRunner::values(*out, "a"),
              (std::vector<float>{0, 1, 2, 3, 4, -1, 6, -2, 8, -3, 10, -4}));
    EXPECT_EQ(ProgramRunner::values(*out, "b"), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 9, 9, 9, 9}));
    // The slice covers one row of four, and an update of three values must be refused, not
    // repeated or partly written.
    const std::string message = ::testing::errorMessage([&] {
        runner_.run(
            "        tensor<fp32, [3, 4]> a = slice_update(x = x, update = u, begin = tensor<int32, [2]>([0, "
            "0]), end = tensor<int32, [2]>([1, 4]))[name = string(\"a\")];",
            {"a"},
            {{"x", ::testing::makeArray({3, 4}, iota(12))}, {"u", ::testing::makeArray({3}, {1, 2, 3})}});
    });
    EXPECT_NE(message.find("does not fit the slice [1, 4]"), std::string::npos) << message;
}

TEST_F(ShapeOpsTest, SlidingWindowsAndPixelShuffleRearrange) {
    // There are 1 + (6 - 2) / 2 = 3 windows per row. They neither overlap nor skip anything, so
    // the values keep their order and the shape is what shows that the op did its work.
    auto windows =
        run("tensor<fp32, [2, 3, 2]> y = sliding_windows(x = x, axis = int32(1), size = int32(2), stride = "
            "int32(2))[name = string(\"y\")];",
            {2, 6});
    EXPECT_EQ(shape(windows), (Shape64{2, 3, 2}));
    EXPECT_EQ(values(windows), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // With no stride given the window moves by one, which makes 1 + (6 - 3) = 4 windows, each
    // sharing two values with the next.
    auto overlapping =
        run("tensor<fp32, [4, 3]> y = sliding_windows(x = x, axis = int32(0), size = int32(3))[name = "
            "string(\"y\")];",
            {6});
    EXPECT_EQ(values(overlapping), (std::vector<float>{0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 5}));
    // The input value is 4c + 2h + w. For example 9 is channel 2 (i = 1, j = 0) at h = 0, w = 1,
    // so it lands in row 1, column 2, the seventh value of the output.
    auto shuffled =
        run("tensor<fp32, [1, 1, 4, 4]> y = pixel_shuffle(x = x, upscale_factor = int32(2))[name = "
            "string(\"y\")];",
            {1, 4, 2, 2});
    // Channel c = i * 2 + j lands at (2h + i, 2w + j).
    EXPECT_EQ(values(shuffled), (std::vector<float>{0, 4, 1, 5, 8, 12, 9, 13, 2, 6, 3, 7, 10, 14, 11, 15}));
}

TEST_F(ShapeOpsTest, ImpossibleReshapeIsAnError) {
    const std::string message = ::testing::errorMessage([&] {
        run("tensor<fp32, [5, ?]> y = reshape(x = x, shape = tensor<int32, [2]>([5, -1]))[name = "
            "string(\"y\")];",
            {2, 3});
    });
    // Six values cannot be shared among five rows, so there is no whole number that -1 could stand
    // for. The message has to quote the input's shape.
    EXPECT_NE(message.find("cannot reshape [2, 3]"), std::string::npos) << message;
}

}  // namespace
}  // namespace platform::coreml::mil
