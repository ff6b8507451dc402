/*
 * Runs small Core ML programs that gather, scatter, one-hot encode and list non-zero elements, and
 * compares their outputs with hand-worked numbers or plain reference loops. Each test has its own
 * temporary directory and a runner built on its path, so no state passes between tests; the
 * directory is declared first and therefore outlives the runner. A test hands the runner its
 * statements as text, the names of the outputs to fetch and arrays keyed by the input names the
 * text uses. Two tests also expect a run to fail and look for the bad index in its message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numeric>
#include <random>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;
using Shape64 = std::vector<std::int64_t>;

// With start 0, an element's value equals its row-major position: in a [3, 4] array, 6 sits at row
// 1, column 2. Expected values can then be computed from coordinates, and a wrong one tells which
// element was read.
std::vector<float> iota(std::size_t n, float start = 0) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(GatherOpsTest, GatherTakesSlicesAlongTheAxisWithNegativeIndices) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // x [3, 4] = 0..11; indices [2, 2].
    const std::vector<std::int32_t> indices = {2, 0, -1, 1};
    // The indices' own shape replaces the gathered axis: [3, 4] with [2, 2] indices gives [2, 2,
    // 4] along axis 0 and [3, 2, 2] along axis 1.
    struct Case {
        int axis;
        Shape64 shape;
    };
    for (const Case& c : {Case{0, {2, 2, 4}}, Case{1, {3, 2, 2}}}) {
        SCOPED_TRACE(c.axis);
        // The program declares its result only as [?], so the shape expectation below checks what
        // the op itself worked out.
        auto out = runner.run(
            "        tensor<fp32, [?]> y = gather(x = x, indices = i, axis = int32(" +
                std::to_string(c.axis) + "))[name = string(\"y\")];",
            {"y"},
            {{"x", ::testing::makeArray({3, 4}, iota(12))}, {"i", ::testing::makeIntArray({2, 2}, indices)}});
        EXPECT_EQ(ProgramRunner::shape(*out, "y"), c.shape);
        const auto y = ProgramRunner::values(*out, "y");
        // Walks the output in row-major order; both branches must nest their loops in the output's
        // axis order for k to stay in step.
        std::size_t k = 0;
        if (c.axis == 0) {
            for (auto idx : indices) {
                // A negative index counts back from the end of the axis: -1 + 3 is row 2, whose
                // values are 8 to 11.
                const int row = idx < 0 ? idx + 3 : idx;
                for (int col = 0; col < 4; ++col) EXPECT_EQ(y[k++], static_cast<float>(row * 4 + col));
            }
        } else {
            // Along axis 1 the rows of x stay outermost and -1 means column 3, so row 0 yields 2,
            // 0, 3, 1.
            for (int row = 0; row < 3; ++row) {
                for (auto idx : indices)
                    EXPECT_EQ(y[k++], static_cast<float>(row * 4 + (idx < 0 ? idx + 4 : idx)));
            }
        }
    }
}

TEST(GatherOpsTest, GatherWithBatchDimsPicksPerBatch) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // x [2, 3, 2]; indices [2, 2] pick rows of each batch.
    auto out = runner.run(
        "        tensor<fp32, [2, 2, 2]> y = gather(x = x, indices = i, axis = int32(1), batch_dims = "
        "int32(1))[name = string(\"y\")];",
        {"y"},
        {{"x", ::testing::makeArray({2, 3, 2}, iota(12))},
         {"i", ::testing::makeIntArray({2, 2}, {2, 0, 1, 1})}});
    // Batch 0 takes its rows 2 and 0 (4, 5, 0, 1). Batch 1 starts at value 6 and takes its row 1
    // twice (8, 9, 8, 9), so a repeated index is allowed.
    EXPECT_EQ(ProgramRunner::values(*out, "y"), (std::vector<float>{4, 5, 0, 1, 8, 9, 8, 9}));
}

TEST(GatherOpsTest, AnIndexOutsideTheAxisIsAnErrorNotARead) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Valid indices for an axis of 3 run from -3 to 2, so 3 and -4 are the nearest bad ones on
    // either side.
    for (std::int32_t bad : {3, -4, 1000000}) {
        SCOPED_TRACE(bad);
        const std::string message = ::testing::errorMessage([&] {
            runner.run(
                "        tensor<fp32, [?]> y = gather(x = x, indices = i)[name = string(\"y\")];", {"y"},
                {{"x", ::testing::makeArray({3, 2}, iota(6))}, {"i", ::testing::makeIntArray({1}, {bad})}});
        });
        // The message must quote the index as the caller gave it: -4, not the -1 left after adding
        // the axis length.
        EXPECT_NE(message.find("index " + std::to_string(bad) + " is out of range for an axis of 3"),
                  std::string::npos)
            << message;
    }
}

TEST(GatherOpsTest, GatherAlongAxisAndGatherNd) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    auto out = runner.run(R"(
        tensor<fp32, [2, 3]> a = gather_along_axis(x = x, indices = i, axis = int32(1))[name = string("a")];
        tensor<fp32, [2, 3]> n = gather_nd(x = x, indices = j)[name = string("n")];)",
                          {"a", "n"},
                          {{"x", ::testing::makeArray({2, 3}, iota(6))},
                           {"i", ::testing::makeIntArray({2, 3}, {2, 2, 0, 1, 0, -1})},
                           {"j", ::testing::makeIntArray({2, 3, 2}, {0, 0, 1, 2, 0, 2, 1, 1, 1, 0, 0, 1})}});
    // Each index replaces only the column of its own position: row 0 reads columns 2, 2, 0 and row
    // 1 reads columns 1, 0, 2, the last from -1.
    EXPECT_EQ(ProgramRunner::values(*out, "a"), (std::vector<float>{2, 2, 0, 4, 3, 5}));
    // The last axis of j holds full (row, column) pairs, so each picks one element: (0, 0) gives
    // 0, (1, 2) gives 5, (0, 2) gives 2.
    EXPECT_EQ(ProgramRunner::values(*out, "n"), (std::vector<float>{0, 5, 2, 4, 3, 1}));
}

TEST(GatherOpsTest, ScatterCombinesUpdatesAndOneHotExpands) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    auto out = runner.run(R"(
        tensor<fp32, [3, 2]> s = scatter(data = x, indices = i, updates = u, axis = int32(0), mode = string("add"))[name = string("s")];
        tensor<fp32, [3, 2]> r = scatter(data = x, indices = i, updates = u, mode = string("update"))[name = string("r")];
        tensor<fp32, [3, 2]> a = scatter_along_axis(data = x, indices = k, updates = v, axis = int32(1), mode = string("update"))[name = string("a")];
        tensor<fp32, [2, 4]> h = one_hot(indices = c, one_hot_vector_size = int32(4), on_value = fp32(1), off_value = fp32(0))[name = string("h")];)",
                          {"s", "r", "a", "h"},
                          {{"x", ::testing::makeArray({3, 2}, iota(6))},
                           {"i", ::testing::makeIntArray({2}, {2, 0})},
                           {"u", ::testing::makeArray({2, 2}, {10, 20, 30, 40})},
                           {"k", ::testing::makeIntArray({3, 1}, {1, 0, 1})},
                           {"v", ::testing::makeArray({3, 1}, {-1, -2, -3})},
                           {"c", ::testing::makeIntArray({2}, {3, 1})}});
    // Update row 0 goes to data row 2 (4 + 10, 5 + 20) and update row 1 to data row 0 (0 + 30, 1 +
    // 40). Row 1 is not indexed and keeps 2, 3.
    EXPECT_EQ(ProgramRunner::values(*out, "s"), (std::vector<float>{30, 41, 2, 3, 14, 25}));
    EXPECT_EQ(ProgramRunner::values(*out, "r"), (std::vector<float>{30, 40, 2, 3, 10, 20}));
    // One column per row is replaced: column 1, then 0, then 1. The surviving 0 and 4 come from
    // the original x, so the scatters before this one must not have written into their input.
    EXPECT_EQ(ProgramRunner::values(*out, "a"), (std::vector<float>{0, -1, -2, 3, 4, -3}));
    EXPECT_EQ(ProgramRunner::values(*out, "h"), (std::vector<float>{0, 0, 0, 1, 0, 1, 0, 0}));
}

// Integer scatters wrap past the 32-bit range as the element-wise integer ops do: the sum of the
// largest value and 1 once overflowed a 32-bit int, and the lowest value divided by -1 trapped.
TEST(GatherOpsTest, IntegerScattersWrapAsTheElementwiseOps) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* mode;
        std::int64_t data, update, expected;
    };
    // Wrapping keeps the low 32 bits: largest * 2 is 4294967294, which reads as -2. Division by
    // zero leaves the data element as it was, and -7 / 2 truncates toward zero to -3, where
    // flooring would give -4.
    const Case cases[] = {
        {"add", largest, 1, lowest},
        {"sub", lowest, 1, largest},
        {"mul", largest, 2, -2},
        {"div", lowest, -1, lowest},
        {"div", 7, 0, 7},
        {"div", -7, 2, -3},
        {"max", lowest, largest, largest},
        {"min", 5, lowest, lowest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.data) + " " + std::to_string(c.update));
        const std::string d = std::to_string(c.data), u = std::to_string(c.update);
        // The same numbers go through three ops. Both data elements hold c.data and the only index
        // is 1, so element 0 shows that its neighbour is left alone while element 1 shows the
        // combined result. The relu is the sole reader of the input x, and its output is not
        // checked.
        const std::string body = R"(
        tensor<int32, [2]> d = const()[name = string("d"), val = tensor<int32, [2]>([)" +
                                 d + ", " + d + R"(])];
        tensor<int32, [1]> u = const()[name = string("u"), val = tensor<int32, [1]>([)" +
                                 u + R"(])];
        tensor<int32, [2, 1]> d2 = const()[name = string("d2"), val = tensor<int32, [2, 1]>([[)" +
                                 d + "], [" + d + R"(]])];
        tensor<int32, [1, 1]> u2 = const()[name = string("u2"), val = tensor<int32, [1, 1]>([[)" +
                                 u + R"(]])];
        tensor<int32, [1]> i = const()[name = string("i"), val = tensor<int32, [1]>([1])];
        tensor<int32, [1, 1]> i2 = const()[name = string("i2"), val = tensor<int32, [1, 1]>([[1]])];
        tensor<int32, [2]> s = scatter(data = d, indices = i, updates = u, mode = string(")" +
                                 c.mode + R"("))[name = string("s")];
        tensor<int32, [2, 1]> a = scatter_along_axis(data = d2, indices = i2, updates = u2, axis = int32(0), mode = string(")" +
                                 c.mode + R"("))[name = string("a")];
        tensor<int32, [2]> n = scatter_nd(data = d, indices = i2, updates = u, mode = string(")" +
                                 c.mode + R"("))[name = string("n")];
        tensor<fp32, [1]> y = relu(x = x)[name = string("y")];)";
        auto out = runner.run(body, {"s", "a", "n", "y"}, {{"x", ::testing::makeArray({1}, {1})}});
        for (const char* name : {"s", "a", "n"}) {
            SCOPED_TRACE(name);
            // Read as doubles, which hold each int32 exactly; the floats of ProgramRunner::values
            // would round 2147483647 up to 2147483648.
            const auto array = out->featureValue(name)->multiArrayValue();
            EXPECT_EQ(array->value(0), static_cast<double>(c.data));
            EXPECT_EQ(array->value(1), static_cast<double>(c.expected));
        }
    }
}

TEST(GatherOpsTest, NonZeroListsCoordinates) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    auto out = runner.run("        tensor<int32, [?, 2]> y = non_zero(x = x)[name = string(\"y\")];", {"y"},
                          {{"x", ::testing::makeArray({2, 3}, {0, 5, 0, -1, 0, 2})}});
    // The first dimension is the number of non-zero elements, known only once x is read: 5, -1 and
    // 2 make three rows.
    EXPECT_EQ(ProgramRunner::shape(*out, "y"), (Shape64{3, 2}));
    // Rows are (0, 1), (1, 0), (1, 2), in row-major order of x; a negative value counts as
    // non-zero.
    EXPECT_EQ(ProgramRunner::values(*out, "y"), (std::vector<float>{0, 1, 1, 0, 1, 2}));
}

// gather_nd with batch_dims: the leading axes of x and indices pair up; a naive loop over the index
// rows gives the reference.
TEST(GatherOpsTest, GatherNdPairsBatchAxesWithTheIndices) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    struct Case {
        Shape64 x, indices;
        int batchDims;
        const char* element;
    };
    const Case cases[] = {
        {{2, 3, 4}, {2, 2, 1}, 1, "fp32"},  // per batch, rows of the second axis
        {{2, 3, 4}, {2, 1, 2}, 1, "fp16"},  // per batch, single elements
        {{2, 2, 3, 4}, {2, 2, 3, 1}, 2, "int32"},
        {{3, 4}, {2, 2}, 0, "fp32"},  // no batch axes
        // Index rows of depth 0 each take the whole of x past the batch axes.
        {{3, 4}, {2, 0}, 0, "fp32"},
        {{2, 3}, {2, 2, 0}, 1, "int32"},
    };
    // Each case gets its own fixed seed, so its indices are the same from run to run.
    unsigned seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batchDims);
        std::int64_t xCount = 1, iCount = 1;
        for (auto d : c.x) xCount *= d;
        for (auto d : c.indices) iCount *= d;
        // Starting at 1 keeps zero out of x, so an output element left at zero cannot pass for a
        // gathered one. The largest value is 48, exact in fp16 as well.
        const auto xs = iota(static_cast<std::size_t>(xCount), 1);
        const std::int64_t depth = c.indices.back();
        std::vector<std::int32_t> idx(static_cast<std::size_t>(iCount));
        std::mt19937 generator(seed++);
        // With a depth of 0 iCount is 0 too, so the body, which takes a remainder by depth, does
        // not run.
        for (std::int64_t k = 0; k < iCount; ++k) {
            // Position k % depth of an index row addresses that axis after the batch axes. For
            // indices [2, 1, 2] with one batch axis, the entries alternate between axes 1 and 2 of
            // x.
            const std::int64_t axis = c.batchDims + k % depth;
            const auto dim = static_cast<std::int32_t>(c.x[static_cast<std::size_t>(axis)]);
            // Spans the whole valid range, negatives included: for dim 3 the remainder is 0 to 5
            // and the index -3 to 2.
            idx[static_cast<std::size_t>(k)] =
                static_cast<std::int32_t>(generator() % static_cast<unsigned>(2 * dim)) - dim;
        }
        // The array fed as x is given the element type that the program text declares for y.
        const auto type = std::string(c.element) == "fp16"    ? MLMultiArrayDataType::float16
                          : std::string(c.element) == "int32" ? MLMultiArrayDataType::int32
                                                              : MLMultiArrayDataType::float32;
        auto out = runner.run(
            "        tensor<" + std::string(c.element) +
                ", [?]> y = gather_nd(x = x, indices = i, batch_dims = int32(" + std::to_string(c.batchDims) +
                "))[name = string(\"y\")];",
            {"y"},
            {{"x", ::testing::makeArray(c.x, xs, type)}, {"i", ::testing::makeIntArray(c.indices, idx)}});
        // Reference.
        Shape64 shape(c.indices.begin(), c.indices.end() - 1);
        // Number of elements one index row selects, from the axes that are neither batch nor
        // indexed. For x [2, 3, 4], one batch axis and depth 1 it is 4; at depth 0 with x [3, 4]
        // and no batch axes it is 12.
        std::int64_t inner = 1;
        for (std::size_t d = static_cast<std::size_t>(c.batchDims + depth); d < c.x.size(); ++d) {
            shape.push_back(c.x[d]);
            inner *= c.x[d];
        }
        const auto strides = ::testing::stridesOf(c.x);
        std::int64_t batches = 1;
        for (int d = 0; d < c.batchDims; ++d) batches *= c.x[static_cast<std::size_t>(d)];
        std::int64_t rows = 1;
        for (std::size_t d = 0; d + 1 < c.indices.size(); ++d) rows *= c.indices[d];
        // The index rows are split evenly over the batches: indices [2, 2, 3, 1] with two batch
        // axes make 12 rows, 4 batches and 3 rows per batch.
        const std::int64_t perBatch = rows / batches;
        std::vector<float> expected;
        for (std::int64_t r = 0; r < rows; ++r) {
            std::int64_t offset = 0;
            // Turns the batch number into coordinates on the batch axes. With 3 rows per batch,
            // row 7 belongs to batch 2, which is [1, 0] in [2, 2].
            auto batchIndex =
                ::testing::indexOf(r / perBatch, Shape64(c.x.begin(), c.x.begin() + c.batchDims));
            for (int d = 0; d < c.batchDims; ++d)
                offset += batchIndex[static_cast<std::size_t>(d)] * strides[static_cast<std::size_t>(d)];
            for (std::int64_t d = 0; d < depth; ++d) {
                const auto axis = static_cast<std::size_t>(c.batchDims + d);
                std::int64_t i = idx[static_cast<std::size_t>(r * depth + d)];
                if (i < 0) i += c.x[axis];
                offset += i * strides[axis];
            }
            // The remaining axes are the innermost ones, so the selected elements lie next to each
            // other in xs.
            for (std::int64_t k = 0; k < inner; ++k)
                expected.push_back(xs[static_cast<std::size_t>(offset + k)]);
        }
        EXPECT_EQ(ProgramRunner::shape(*out, "y"), shape);
        EXPECT_EQ(ProgramRunner::values(*out, "y"), expected);
    }
    // A bad index is an error, not a read outside x.
    const std::string message = ::testing::errorMessage([&] {
        runner.run(
            "        tensor<fp32, [?]> y = gather_nd(x = x, indices = i, batch_dims = int32(1))[name = "
            "string(\"y\")];",
            {"y"},
            {{"x", ::testing::makeArray({2, 3}, iota(6))}, {"i", ::testing::makeIntArray({2, 1}, {1, 3})}});
    });
    // Index 1 is valid for batch 0; 3 is one past the axis in batch 1, where the flat offset 1 * 3
    // + 3 = 6 would fall just beyond the six elements.
    EXPECT_NE(message.find("index 3 is out of range for an axis of 3"), std::string::npos) << message;
}

TEST(GatherOpsTest, ScatterNdCombinesUpdatesIntoSlicesInOrder) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // data [3, 2, 2]; two index rows of depth 1 (whole [2, 2] slices), the same slice twice.
    const std::vector<float> data = iota(12, 1);
    // Rows 0 and 1 both land on slice 2, since -1 + 3 = 2; row 2 lands on slice 0, and slice 1
    // keeps its data.
    const std::vector<std::int32_t> indices = {2, -1, 0};
    const std::vector<float> updates = iota(12, 100);
    struct Case {
        const char* mode;
        std::function<float(float, float)> combine;
    };
    // Of these modes only "update" depends on the order of the rows: slice 2 must end with the
    // later row's 104 to 107, not 100 to 103.
    const Case cases[] = {{"update", [](float, float u) { return u; }},
                          {"add", [](float d, float u) { return d + u; }},
                          {"max", [](float d, float u) { return std::max(d, u); }},
                          {"mul", [](float d, float u) { return d * u; }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto out = runner.run(std::string("        tensor<fp32, [3, 2, 2]> y = scatter_nd(data = d, indices "
                                          "= i, updates = u, mode = string(\"") +
                                  c.mode + "\"))[name = string(\"y\")];",
                              {"y"},
                              {{"d", ::testing::makeArray({3, 2, 2}, data)},
                               {"i", ::testing::makeIntArray({3, 1}, indices)},
                               {"u", ::testing::makeArray({3, 2, 2}, updates)}});
        // Starts from the data and is combined in place, so the second row for slice 2 builds on
        // the first one's result: in "add" its first element is 9 + 100 + 104 = 213.
        std::vector<float> expected = data;
        for (std::size_t r = 0; r < indices.size(); ++r) {
            const int slice = indices[r] < 0 ? indices[r] + 3 : indices[r];
            for (int k = 0; k < 4; ++k) {
                float& e = expected[static_cast<std::size_t>(slice * 4 + k)];
                e = c.combine(e, updates[r * 4 + static_cast<std::size_t>(k)]);
            }
        }
        EXPECT_EQ(ProgramRunner::values(*out, "y"), expected);
    }
}

}  // namespace
}  // namespace platform::coreml::mil
