/*
 * Checks the ordinal rewriter on numbers that read and on texts it must leave alone, such as a
 * bare 第 or the unreadable 二二.
 */
#include "vori/itn/zh/Ordinal.h"

#include <gtest/gtest.h>

namespace vori::itn::zh {
namespace {

TEST(ChineseOrdinalTest, WritesTheNumberAfterDi) {
    struct Case {
        const char* text;
        const char* written;
    };
    // 第一百五 gives 150 because a final digit after 百 counts tens.
    const Case cases[] = {
        {"第三", "第3"},
        {"第一", "第1"},
        {"第一千", "第1000"},
        {"第十万", "第10万"},
        {"第十万五千", "第105000"},
        {"第一亿", "第1亿"},
        {"第万", "第1万"},
        {"第x", "第x"},
        {"第", "第"},
        {"第二二", "第二二"},
        {"第一百五名", "第150名"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ordinal::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::zh
