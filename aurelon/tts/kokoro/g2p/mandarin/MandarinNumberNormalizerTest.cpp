/*
 * Compares the number readings with fixed expected texts, first through normalize and then through
 * cardinal, decimal and digitString on their own. The last test feeds digit runs of a megabyte, to
 * show that the regular expressions get through them and that the overflow rules still hold.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinNumberNormalizer.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

namespace numbers = MandarinNumberNormalizer;

// Besides single forms, the sentences check that steps leave the surrounding text alone and can
// meet without a gap, as in 5日12:30. The case with the FF byte is written as two adjacent literals
// because a hex escape takes in as many hex digits as follow, so the 5 would become part of it.
TEST(MandarinNumberNormalizerTest, NormalizeReadsDatesTimesMoneyPercentagesFractionsAndDecimals) {
    const std::pair<std::string, std::string> cases[] = {
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024-03-05", "二零二四年三月五日"},
        {"2024/3/5", "二零二四年三月五日"},
        {"2024年3月", "二零二四年三月"},
        {"2024年", "二零二四年"},
        {"12:30", "十二点三十分"},
        {"08:05:09", "八点五分九秒"},
        {"¥12.50", "十二点五元"},
        {"￥12.50", "十二点五元"},
        {"$3", "三美元"},
        {"€0.5", "零点五欧元"},
        {"£10", "十英镑"},
        {"50%", "百分之五十"},
        {"3.5%", "百分之三点五"},
        {"1/2", "二分之一"},
        {"3.14", "三点一四"},
        {"12.50", "十二点五"},
        {"3.0", "三"},
        {"3.05", "三点零五"},
        {"10000", "一万"},
        {"10001", "一万零一"},
        {"100000001", "一亿零一"},
        {"0", "零"},
        {"他有15本书，花了¥30。", "他有十五本书，花了三十元。"},
        {"会议在2024年3月5日12:30开始", "会议在二零二四年三月五日十二点三十分开始"},
        {"没有数字", "没有数字"},
        {"", ""},
        {"２０２４年", "二零二四年"},                      // full-width digits are read digit by digit
        {"１２", "１２"},                                  // but a number is made of ASCII digits only
        {"12345678901234567890", "12345678901234567890"},  // too long for int64: left as it is
        {"a\xFF"
         "5",
         "a\xFF五"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(numbers::normalize(input), expected);
    }
}

// The cases sit where the rules change: 15 against 115 for the bare 十, 100015 for 零 between
// groups, and 9999999999999999 against 10000000000000000 for the switch to single digits.
TEST(MandarinNumberNormalizerTest, CardinalReadsGroupsOfFourWithZerosAndTens) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "零"},
        {7, "七"},
        {10, "十"},
        {15, "十五"},
        {20, "二十"},
        {100, "一百"},
        {105, "一百零五"},
        {115, "一百一十五"},
        {1010, "一千零一十"},
        {1001, "一千零一"},
        {2000, "二千"},
        {10000, "一万"},
        {10001, "一万零一"},
        {100015, "十万零一十五"},
        {110000, "十一万"},
        {1000000, "一百万"},
        {100000001, "一亿零一"},
        {123456789, "一亿二千三百四十五万六千七百八十九"},
        {1000000000000, "一兆"},
        {9999999999999999, "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
        {10000000000000000, "一零零零零零零零零零零零零零零零零"},
        {-15, "负十五"},
        {std::numeric_limits<std::int64_t>::max(), "九二二三三七二零三六八五四七七五八零七"},
        {std::numeric_limits<std::int64_t>::min(), "负九二二三三七二零三六八五四七七五八零八"},
    };
    for (const auto& [n, expected] : cases) {
        SCOPED_TRACE(n);
        EXPECT_EQ(numbers::cardinal(n), expected);
    }
}

// 3.0 and 3.00 take different paths to the same reading: the first fraction is already "0", the
// second is trimmed to it.
TEST(MandarinNumberNormalizerTest, DecimalAndDigitString) {
    EXPECT_EQ(numbers::decimal("12.50"), "十二点五");
    EXPECT_EQ(numbers::decimal("3.0"), "三");
    EXPECT_EQ(numbers::decimal("3.00"), "三");
    EXPECT_EQ(numbers::decimal("3.05"), "三点零五");
    EXPECT_EQ(numbers::decimal("0.5"), "零点五");
    EXPECT_EQ(numbers::decimal("7"), "七");
    // An integer part too long for int64 is read digit by digit.
    EXPECT_EQ(numbers::decimal("12345678901234567890.5"), "一二三四五六七八九零一二三四五六七八九零点五");
    EXPECT_EQ(numbers::digitString("2024"), "二零二四");
    EXPECT_EQ(numbers::digitString("-1.5x"), "负一点五");
    EXPECT_EQ(numbers::digitString("٢٠"), "二零");  // Arabic-Indic digits
    EXPECT_EQ(numbers::digitString("五½"), "五");   // 五 has the value 5; ½ is not a whole number
}

TEST(MandarinNumberNormalizerTest, AMegabyteOfDigitsPassesUnchanged) {
    const std::string digits(1 << 20, '7');
    // The last step matches the whole run, finds that it does not fit an integer and puts it back
    // as it was.
    EXPECT_EQ(numbers::normalize(digits), digits);
    const std::string withPoint = digits + "." + digits;
    const std::string out = numbers::normalize(withPoint);
    // Six bytes are two Chinese characters of three bytes. They show that the decimal step
    // matched, since an unmatched run would still start with ASCII sevens.
    EXPECT_EQ(out.substr(0, 6), "七七");  // read digit by digit by the decimal step
}

}  // namespace
}  // namespace aurelon
