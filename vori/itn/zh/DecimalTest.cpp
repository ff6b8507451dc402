/*
 * Checks the decimal rewriter on whole texts, then the written form and byte count that the parser
 * reports for a decimal at the start of a text.
 */
#include "vori/itn/zh/Decimal.h"

#include <gtest/gtest.h>

namespace vori::itn::zh {
namespace {

TEST(ChineseDecimalTest, WritesDecimals) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"三点一四", "3.14"}, {"一千二百点五", "1,200.5"}, {"三點五", "3.5"},      {"三点", "三点"},
        {"点五", "点五"},     {"三点十", "三点十"},        {"负二点五", "-2.5"},   {"負二點五", "-2.5"},
        {"负三", "负三"},     {"二二点五", "二2.5"},       {"3千点五", "3千点五"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimal::process(c.text), c.written);
    }
}

TEST(ChineseDecimalTest, ReportsTheBytesRead) {
    const auto found = decimal::parse_decimal_at("三点一四米");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, "3.14");
    // 三点一四 is four characters of three UTF-8 bytes each, so 12 bytes are read and 米 is not
    // counted.
    EXPECT_EQ(found->second, 12u);
    EXPECT_FALSE(decimal::parse_decimal_at("点一四").has_value());
}

}  // namespace
}  // namespace vori::itn::zh
