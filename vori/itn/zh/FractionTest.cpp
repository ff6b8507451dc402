/*
 * Runs the fraction rewriter over pairs of spoken and written text, including spans that must come
 * back unchanged because the numerator or the denominator is missing.
 */
#include "vori/itn/zh/Fraction.h"

#include <gtest/gtest.h>

namespace vori::itn::zh {
namespace {

TEST(ChineseFractionTest, WritesFractions) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"百分之五", "5/100"},
        {"三分之一", "1/3"},
        {"二又三分之一", "2又1/3"},
        {"三分之x", "三分之x"},
        {"分之一", "分之一"},
        {"负三分之一", "负1/3"},
        {"又三分之一", "又1/3"},
        {"约三分之二的人", "约2/3的人"},
        // A numerator spoken with a point keeps its decimals.
        {"百分之三点五", "3.5/100"},
        {"百分之零點二五的", "0.25/100的"},
        {"三分之一点", "1/3点"},
    };
    for (const auto& c : cases) {
        // All the cases share one expectation, so the trace shows which input failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fraction::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::zh
