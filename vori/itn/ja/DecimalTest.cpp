/*
 * Checks the decimal rewriter on whole texts, then the reader that works only at the start of a
 * text and also reports how far it read.
 */
#include "vori/itn/ja/Decimal.h"

#include <gtest/gtest.h>

namespace vori::itn::ja {
namespace {

TEST(JapaneseDecimalTest, WritesDecimals) {
    struct Case {
        const char* text;
        const char* written;
    };
    // The point needs a number before it and a digit after it, so 点五, 三点 and 三点十 stay.
    const Case cases[] = {
        {"三点一四", "3.14"},
        {"十二点〇五", "12.05"},
        {"点五", "点五"},
        {"三点", "三点"},
        {"三点十", "三点十"},
        {"マイナス二点五", "-2.5"},
        {"マイナス三", "マイナス三"},
        // The run 二二 does not read; the start at its second character does.
        {"二二点五", "二2.5"},
        {"一万二千点五", "12000.5"},
        {"気温は三点五度", "気温は3.5度"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimal::process(c.text), c.written);
    }
}

TEST(JapaneseDecimalTest, ReportsTheBytesRead) {
    const auto found = decimal::parse_decimal_at("三点一四です");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, "3.14");
    // Bytes, not characters: 三点一四 is four characters of three UTF-8 bytes each.
    EXPECT_EQ(found->second, 12u);
    EXPECT_FALSE(decimal::parse_decimal_at("です三点一四").has_value());
}

}  // namespace
}  // namespace vori::itn::ja
