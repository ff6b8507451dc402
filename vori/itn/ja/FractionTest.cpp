#include "vori/itn/ja/Fraction.h"

#include <gtest/gtest.h>

namespace vori::itn::ja {
namespace {

TEST(JapaneseFractionTest, WritesFractions) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"三分の一", "1/3"},
        {"百分の五", "5/100"},
        {"マイナス三分の二", "-2/3"},
        {"二と三分の一", "2 1/3"},
        {"二荷三分の一", "2 1/3"},
        {"マイナス一と二分の一", "-1 1/2"},
        // The joining word must stand right before the denominator.
        {"一と二つの三分の一", "一と二つの1/3"},
        {"三分のケーキ", "三分のケーキ"},
        {"分の一", "分の一"},
        {"約三分の一と四分の三", "約1/3と3/4"},
        // A numerator spoken with a point keeps its decimals.
        {"百分の三点五", "3.5/100"},
        {"マイナス百分の零点二五", "-0.25/100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fraction::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::ja
