/*
 * Feeds short MIL program texts to ProgramRunner with named input arrays, reads the named outputs
 * back as floats and compares them with expected values. Comparison results are checked against
 * C++ lambdas, logical ops and most casts against values written out by hand, and half precision
 * results against toHalf. Since a boolean reads back as 0 or 1, the same float comparison serves
 * for bool, integer and floating point outputs. Each test makes its own temporary directory before
 * the runner that is given its path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

TEST(LogicOpsTest, ComparisonsBroadcastAndGiveBooleans) {
    struct Case {
        const char* op;
        // The C++ operator that gives the expected answer for one pair of elements; the integer
        // run uses it too.
        std::function<bool(float, float)> reference;
    };
    const Case cases[] = {
        {"equal", [](float a, float b) { return a == b; }},
        {"not_equal", [](float a, float b) { return a != b; }},
        {"less", [](float a, float b) { return a < b; }},
        {"less_equal", [](float a, float b) { return a <= b; }},
        {"greater", [](float a, float b) { return a > b; }},
        {"greater_equal", [](float a, float b) { return a >= b; }},
    };
    // The values are whole numbers, so the cast to int32 loses nothing and one reference fits both
    // runs. Broadcast over the two rows, y gives the pairs 1:2, 2:5, 3:3 and 4:2, 5:5, 6:3. Less,
    // equal and greater therefore all occur, and no two operators share a result: less gives 1 1 0
    // 0 0 0, less_equal 1 1 1 0 1 0.
    const std::vector<float> x = {1, 2, 3, 4, 5, 6};
    const std::vector<float> y = {2, 5, 3};
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // Compare twice: as floats, and as integers through a cast, so both storage kinds are covered.
        auto out = runner.run(
            std::string("        tensor<bool, [2, 3]> f = ") + c.op +
                "(x = x, y = y)[name = string(\"f\")];\n" +
                "        tensor<int32, [2, 3]> xi = cast(x = x, dtype = string(\"int32\"))[name = "
                "string(\"xi\")];\n" +
                "        tensor<int32, [3]> yi = cast(x = y, dtype = string(\"int32\"))[name = "
                "string(\"yi\")];\n" +
                "        tensor<bool, [2, 3]> i = " + c.op + "(x = xi, y = yi)[name = string(\"i\")];",
            {"f", "i"}, {{"x", ::testing::makeArray({2, 3}, x)}, {"y", ::testing::makeArray({3}, y)}});
        // A bool result is handed out as an int32 array, so this pins the element type that
        // callers see, apart from the values.
        EXPECT_EQ(out->featureValue("f")->multiArrayValue()->dataType(), MLMultiArrayDataType::int32);
        const auto f = ProgramRunner::values(*out, "f");
        const auto i = ProgramRunner::values(*out, "i");
        for (std::size_t k = 0; k < 6; ++k) {
            // y has one entry per column, so k % 3 repeats it for the second row: k = 4 compares
            // x[4] = 5 with y[1] = 5.
            const float expected = c.reference(x[k], y[k % 3]) ? 1.0f : 0.0f;
            EXPECT_EQ(f[k], expected) << k;
            EXPECT_EQ(i[k], expected) << k;
        }
    }
}

TEST(LogicOpsTest, LogicalOpsAndSelect) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // For x = -1, 1, 3, 0.5 the inputs of the logical ops are p = 0 1 1 1 and q = 1 1 0 1. In
    // select, cond reads the logical_and result named a, while the parameter a takes x. The
    // condition and x have shape [4] and b has [2, 1], so all three must be broadcast together to
    // reach [2, 4].
    auto out = runner.run(
        R"(
        tensor<bool, [4]> p = greater(x = x, y = fp32(0))[name = string("p")];
        tensor<bool, [4]> q = less(x = x, y = fp32(2))[name = string("q")];
        tensor<bool, [4]> a = logical_and(x = p, y = q)[name = string("a")];
        tensor<bool, [4]> o = logical_or(x = p, y = q)[name = string("o")];
        tensor<bool, [4]> e = logical_xor(x = p, y = q)[name = string("e")];
        tensor<bool, [4]> n = logical_not(x = p)[name = string("n")];
        tensor<fp32, [2, 4]> s = select(cond = a, a = x, b = b)[name = string("s")];)",
        {"a", "o", "e", "n", "s"},
        {{"x", ::testing::makeArray({4}, {-1, 1, 3, 0.5f})}, {"b", ::testing::makeArray({2, 1}, {10, 20})}});
    EXPECT_EQ(ProgramRunner::values(*out, "a"), (std::vector<float>{0, 1, 0, 1}));
    EXPECT_EQ(ProgramRunner::values(*out, "o"), (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(ProgramRunner::values(*out, "e"), (std::vector<float>{1, 0, 1, 0}));
    EXPECT_EQ(ProgramRunner::values(*out, "n"), (std::vector<float>{1, 0, 0, 0}));
    EXPECT_EQ(ProgramRunner::shape(*out, "s"), (std::vector<std::int64_t>{2, 4}));
    // The condition 0 1 0 1 is used for both rows: where it is 0 the row's own b shows through, 10
    // in the first and 20 in the second.
    EXPECT_EQ(ProgramRunner::values(*out, "s"), (std::vector<float>{10, 1, 10, 0.5f, 20, 1, 20, 0.5f}));
}

TEST(LogicOpsTest, CastTruncatesSaturatesAndRounds) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Each value aims at one rule. 2.7 and -2.7 tell truncation from rounding down, and ±3e9 lies
    // outside int32. 300 fits int32 but not uint8. 1.0009765625 is 1 + 2^-10, the next half after
    // 1, so the extra 0.0001 must be rounded away. -0.4 becomes 0 as an integer yet true as a
    // bool.
    const std::vector<float> x = {2.7f, -2.7f, 3e9f, -3e9f, 0.0f, 1.0009765625f + 0.0001f, 300.0f, -0.4f};
    auto out = runner.run(R"(
        tensor<int32, [8]> i = cast(x = x, dtype = string("int32"))[name = string("i")];
        tensor<bool, [8]> b = cast(x = x, dtype = string("bool"))[name = string("b")];
        tensor<fp16, [8]> h = cast(x = x, dtype = string("fp16"))[name = string("h")];
        tensor<uint8, [8]> u = cast(x = x, dtype = string("uint8"))[name = string("u")];
        tensor<fp32, [8]> back = cast(x = i, dtype = string("fp32"))[name = string("back")];)",
                          {"i", "b", "h", "u", "back"}, {{"x", ::testing::makeArray({8}, x)}});
    // Outputs are compared as floats, which carry 24 significant bits, so 2147483647.0f is itself
    // 2147483648 here.
    EXPECT_EQ(ProgramRunner::values(*out, "i"),
              (std::vector<float>{2, -2, 2147483647.0f, -2147483648.0f, 0, 1, 300, 0}));
    // The bool cast tests the float against zero without truncating it first: -0.4 gives 1, and
    // only 0.0 gives 0.
    EXPECT_EQ(ProgramRunner::values(*out, "b"), (std::vector<float>{1, 1, 1, 1, 0, 1, 1, 1}));
    EXPECT_EQ(ProgramRunner::values(*out, "h"), ::testing::toHalf(x));
    EXPECT_EQ(out->featureValue("h")->multiArrayValue()->dataType(), MLMultiArrayDataType::float16);
    // Both ends saturate instead of wrapping: -2.7 and -3e9 give 0, 300 and 3e9 give 255.
    EXPECT_EQ(ProgramRunner::values(*out, "u"), (std::vector<float>{2, 0, 255, 0, 0, 1, 255, 0}));
    EXPECT_EQ(ProgramRunner::values(*out, "back"), ProgramRunner::values(*out, "i"));
}

// A long cast to half precision is rounded in every part before the next op reads it (a product by
// three follows, since the output array would hide a missing rounding of the last op).
TEST(LogicOpsTest, LongCastsToHalfAreRoundedThroughout) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const auto x = ::testing::randomValues(300 * 512, 81, -4, 4);
    auto out = runner.run(R"(
        tensor<fp16, [300, 512]> h = cast(x = x, dtype = string("fp16"))[name = string("h")];
        tensor<fp16, [300, 512]> w = mul(x = h, y = fp16(3))[name = string("w")];)",
                          {"w"}, {{"x", ::testing::makeArray({300, 512}, x)}});
    // Rounding happens twice, once for the cast and once for the product, and the order matters.
    // For x = 1.0004 the cast gives 1 and the product 3; left unrounded, 3.0012 would end at
    // 3.00195, the next half.
    auto expected = ::testing::toHalf(x);
    for (auto& v : expected) v *= 3;
    EXPECT_EQ(ProgramRunner::values(*out, "w"), ::testing::toHalf(expected));
}

}  // namespace
}  // namespace platform::coreml::mil
