#include <gtest/gtest.h>

#include <numeric>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;
using Shape64 = std::vector<std::int64_t>;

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
    struct Case {
        int axis;
        Shape64 shape;
    };
    for (const Case& c : {Case{0, {2, 2, 4}}, Case{1, {3, 2, 2}}}) {
        SCOPED_TRACE(c.axis);
        auto out = runner.run(
            "        tensor<fp32, [?]> y = gather(x = x, indices = i, axis = int32(" +
                std::to_string(c.axis) + "))[name = string(\"y\")];",
            {"y"},
            {{"x", ::testing::makeArray({3, 4}, iota(12))}, {"i", ::testing::makeIntArray({2, 2}, indices)}});
        EXPECT_EQ(ProgramRunner::shape(*out, "y"), c.shape);
        const auto y = ProgramRunner::values(*out, "y");
        std::size_t k = 0;
        if (c.axis == 0) {
            for (auto idx : indices) {
                const int row = idx < 0 ? idx + 3 : idx;
                for (int col = 0; col < 4; ++col) EXPECT_EQ(y[k++], static_cast<float>(row * 4 + col));
            }
        } else {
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
    EXPECT_EQ(ProgramRunner::values(*out, "y"), (std::vector<float>{4, 5, 0, 1, 8, 9, 8, 9}));
}

TEST(GatherOpsTest, AnIndexOutsideTheAxisIsAnErrorNotARead) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    for (std::int32_t bad : {3, -4, 1000000}) {
        SCOPED_TRACE(bad);
        const std::string message = ::testing::errorMessage([&] {
            runner.run(
                "        tensor<fp32, [?]> y = gather(x = x, indices = i)[name = string(\"y\")];", {"y"},
                {{"x", ::testing::makeArray({3, 2}, iota(6))}, {"i", ::testing::makeIntArray({1}, {bad})}});
        });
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
    EXPECT_EQ(ProgramRunner::values(*out, "a"), (std::vector<float>{2, 2, 0, 4, 3, 5}));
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
    EXPECT_EQ(ProgramRunner::values(*out, "s"), (std::vector<float>{30, 41, 2, 3, 14, 25}));
    EXPECT_EQ(ProgramRunner::values(*out, "r"), (std::vector<float>{30, 40, 2, 3, 10, 20}));
    EXPECT_EQ(ProgramRunner::values(*out, "a"), (std::vector<float>{0, -1, -2, 3, 4, -3}));
    EXPECT_EQ(ProgramRunner::values(*out, "h"), (std::vector<float>{0, 0, 0, 1, 0, 1, 0, 0}));
}

TEST(GatherOpsTest, NonZeroListsCoordinates) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    auto out = runner.run("        tensor<int32, [?, 2]> y = non_zero(x = x)[name = string(\"y\")];", {"y"},
                          {{"x", ::testing::makeArray({2, 3}, {0, 5, 0, -1, 0, 2})}});
    EXPECT_EQ(ProgramRunner::shape(*out, "y"), (Shape64{3, 2}));
    EXPECT_EQ(ProgramRunner::values(*out, "y"), (std::vector<float>{0, 1, 1, 0, 1, 2}));
}

}  // namespace
}  // namespace platform::coreml::mil
