/*
 * Checks the Chinese number code from the inside out: groups below ten thousand, whole numbers
 * with 万 and 亿, then the rewriter that finds runs in a text and formats them. A value of nullopt
 * in the reading tables matches a run the rewriter leaves unchanged.
 */
#include "vori/itn/zh/Cardinal.h"

#include <gtest/gtest.h>

#include <string>

namespace vori::itn::zh {
namespace {

TEST(ChineseCardinalTest, ReadsGroupsBelowTenThousand) {
    struct Case {
        std::u32string_view group;
        std::optional<int64_t> value;
    };
    // A unit with no digit before it counts once, so 十五 is 15. In 一百五 the place after 百 is 10,
    // giving 100 + 5 * 10; the 零 in 一百零五 sets it back to 1. 五十百 fails because 百 is looked for
    // before 十 and finds two characters in front of it.
    const Case cases[] = {
        {U"十", 10},
        {U"十五", 15},
        {U"二十", 20},
        {U"两千", 2'000},
        {U"一千零五", 1'005},
        {U"一百零五", 105},
        {U"壹仟贰佰", 1'200},
        {U"零五", 5},
        {U"十两", 12},
        {U"零", 0},
        {U"二二", std::nullopt},
        {U"五十百", std::nullopt},
        {U"", std::nullopt},
        // A lone digit after 百 or 千 is the next place, as it is said.
        {U"一百五", 150},
        {U"一千五", 1'500},
        {U"一千二百五", 1'250},
        {U"两千三", 2'300},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The index names the failing row, as the group is UTF-32 text.
        SCOPED_TRACE(i);
        EXPECT_EQ(cardinal::parse_sub_wan(cases[i].group), cases[i].value);
    }
}

TEST(ChineseCardinalTest, ReadsWholeNumbers) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    // 亿 is split off first, so in 一万亿 the part before it reads as 10,000 and is multiplied by
    // 100,000,000. A leading 万 counts as one: 万一 is 10,000 + 1 * 1,000.
    const Case cases[] = {
        {"一亿两千万", 120'000'000},
        {"一万亿", 1'000'000'000'000},
        {"三万零五百", 30'500},
        {"三万零五", 30'005},
        {"十万", 100'000},
        {"一亿零五万", 100'050'000},
        {"九千九百九十九万九千九百九十九亿九千九百九十九万九千九百九十九", 9'999'999'999'999'999},
        // Said short for the next place: 三万五 is 三万五千.
        {"三万五", 35'000},
        {"十万五", 105'000},
        {"一亿五", 150'000'000},
        {"万一", 11'000},
        {"万", std::nullopt},
        {"亿", std::nullopt},
        {"一二三", std::nullopt},
        {"三个", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cardinal::zh_to_number(c.text), c.value);
    }
}

TEST(ChineseCardinalTest, ReplacesChineseNumbers) {
    struct Case {
        const char* text;
        const char* written;
    };
    // A 零 right after the final myriad is dropped, so 三万零 gives 3万. 一万亿 stays because the
    // formatter reads what precedes 亿 with parse_sub_wan, which takes no 万, although zh_to_number
    // does read it.
    const Case cases[] = {
        {"二十五个", "25个"},
        {"两个人", "2个人"},
        {"一", "1"},
        {"零", "0"},
        {"〇", "0"},
        {"三万", "3万"},
        {"三万零", "3万"},
        {"一千二百万", "1,200万"},
        {"十亿", "10亿"},
        {"三億", "3億"},
        {"五亿零", "5亿"},
        {"三万五千", "35,000"},
        {"一亿两千万", "120,000,000"},
        {"一亿零五万", "100,050,000"},
        {"三万五", "35,000"},
        {"一百五", "150"},
        {"万", "万"},
        {"亿", "亿"},
        // Written digits are not numerals, and the unit after them multiplies them.
        {"3万", "3万"},
        {"3千", "3千"},
        {"3五", "3五"},
        {"二十3", "二十3"},
        {"一万亿", "一万亿"},
        {"二〇二四", "二〇二四"},
        {"一二三", "一二三"},
        {"壹仟贰佰叁拾肆", "1,234"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cardinal::replace_zh_numbers(c.text), c.written);
    }
}

// The decimal walk tries no integer part longer than the script's longest number; the longest a
// number can be is that long and reads.
TEST(ChineseCardinalTest, TheLongestNumberIsAsLongAsTheScriptAllows) {
    // One 零 may stand before the digit of each unit, which makes the group 10 characters long.
    // Four groups and three joins of two characters give 46.
    const std::u32string group = U"零九千零九百零九十九";
    const std::u32string longest = group + U"万零" + group + U"亿零" + group + U"万零" + group;
    EXPECT_EQ(longest.size(), numeral_script().longest_number);
    EXPECT_EQ(cardinal::zh_to_number(longest), 9'999'999'999'999'999);
}

TEST(ChineseCardinalTest, FormatsWithCommas) {
    EXPECT_EQ(cardinal::format_with_commas(0), "0");
    EXPECT_EQ(cardinal::format_with_commas(999), "999");
    EXPECT_EQ(cardinal::format_with_commas(1'234'567), "1,234,567");
    EXPECT_EQ(cardinal::format_with_commas(-1'000), "-1,000");
}

}  // namespace
}  // namespace vori::itn::zh
