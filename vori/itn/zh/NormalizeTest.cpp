#include "vori/itn/zh/Normalize.h"

#include <gtest/gtest.h>

namespace vori::itn::zh {
namespace {

TEST(ChineseNormalizeTest, RunsTheWholeChain) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"二十五个", "25个"},
        {"下午三点十五分", "下午03:15"},
        {"三点五万元", "¥3.5万"},
        {"二〇二四年十二月二十五日", "2024年12月25日"},
        {"三十五年", "35年"},
        {"两千零八年", "2,008年"},
        {"两千年", "2,000年"},
        {"三点五", "3.5"},
        {"第十万", "第10万"},
        {"三分之一", "1/3"},
        {"纪元前三百年", "公元前300年"},
        {"首席执行官花了三万元", "CEO花了¥3万"},
        {"  一百五  ", "150"},
        // What the rewriters leave next to the digits they wrote is not glued onto them.
        {"三元五角", "¥3五角"},
        {"三点十五分二十", "03:15二十"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::zh
