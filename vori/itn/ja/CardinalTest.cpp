/*
 * Pins the Japanese number reader from the inside out: single groups below 万, whole numbers with
 * myriads, comma formatting, and finally replacement inside running text. The rejected inputs
 * matter as much as the values, because replacement leaves a run alone when it does not read.
 */
#include "vori/itn/ja/Cardinal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vori::itn::ja {
namespace {

TEST(JapaneseCardinalTest, ReadsGroupsBelowTenThousand) {
    struct Case {
        std::u32string_view group;
        std::optional<int64_t> value;
    };
    // Units must fall from 千 to 十, each with at most one digit before it, and one digit may close
    // the group. So 三百五 is 3 × 100 + 5 = 305, while 百千 has its units in the wrong order, 十二百 puts
    // two characters before 百, and 二二 leaves two digits over.
    const Case cases[] = {
        {U"千", 1'000},
        {U"二千", 2'000},
        {U"三百五", 305},
        {U"十", 10},
        {U"十一", 11},
        {U"二十五", 25},
        {U"千百十一", 1'111},
        {U"〇", 0},
        {U"零", 0},
        {U"〇千", 0},
        {U"九千九百九十九", 9'999},
        {U"二二", std::nullopt},
        {U"百千", std::nullopt},
        {U"十二百", std::nullopt},
        {U"二三千", std::nullopt},
        {U"", std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The row index names the failing case, since a UTF-32 view cannot be streamed into the
        // message.
        SCOPED_TRACE(i);
        EXPECT_EQ(cardinal::parse_sub_man(cases[i].group), cases[i].value);
    }
}

TEST(JapaneseCardinalTest, ReadsWholeNumbers) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    // Each myriad multiplies the group before it: 一億二千万 is 1 × 100,000,000 + 2,000 × 10,000. In
    // 一万二億 the reader looks for 億 first and gets 一万二 as its group, which is no number below 万, so
    // the whole text is refused.
    const Case cases[] = {
        {"一億二千万", 120'000'000},
        {"万", 10'000},
        {"十万", 100'000},
        {"万一", 10'001},
        {"二万三千四百五十六", 23'456},
        {"三兆", 3'000'000'000'000},
        {"九千九百九十九兆九千九百九十九億九千九百九十九万九千九百九十九", 9'999'999'999'999'999},
        {"一二三", std::nullopt},
        {"一万二億", std::nullopt},
        {"一億二兆", std::nullopt},
        {"", std::nullopt},
        {"三个", std::nullopt},
        {"亿", std::nullopt},
        {"壱", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cardinal::kanji_to_number(c.text), c.value);
    }
}

// The decimal walk tries no integer part longer than the script's longest number; the longest a
// number can be is that long and reads.
TEST(JapaneseCardinalTest, TheLongestNumberIsAsLongAsTheScriptAllows) {
    const std::u32string group = U"九千九百九十九";
    const std::u32string longest = group + U"兆" + group + U"億" + group + U"万" + group;
    // Four full groups of 7 characters and three myriads make 31. A change to the grammar that
    // lengthens a number must raise the script's limit too.
    EXPECT_EQ(longest.size(), numeral_script().longest_number);
    EXPECT_EQ(cardinal::kanji_to_number(longest), 9'999'999'999'999'999);
}

TEST(JapaneseCardinalTest, FormatsWithCommas) {
    EXPECT_EQ(cardinal::format_with_commas(0), "0");
    EXPECT_EQ(cardinal::format_with_commas(5), "5");
    EXPECT_EQ(cardinal::format_with_commas(1'000), "1,000");
    EXPECT_EQ(cardinal::format_with_commas(10'001), "10,001");
    EXPECT_EQ(cardinal::format_with_commas(1'000'005), "1,000,005");
    EXPECT_EQ(cardinal::format_with_commas(-1'234), "-1,234");
    // The smallest int64_t has no positive counterpart in that type, so formatting must not depend
    // on simply negating the value.
    EXPECT_EQ(cardinal::format_with_commas(std::numeric_limits<int64_t>::min()),
              "-9,223,372,036,854,775,808");
}

TEST(JapaneseCardinalTest, ReplacesKanjiNumbers) {
    struct Case {
        const char* text;
        const char* written;
    };
    // A run is replaced whole or not at all: 千二 reads as 1,000 + 2, but 二〇二四 is a plain row of
    // digits and stays, as the reader takes no positional notation.
    const Case cases[] = {
        {"二十五人", "25人"},
        {"一人", "1人"},
        {"三千円", "3,000円"},
        {"万一", "10,001"},
        {"〇", "0"},
        {"一億二千万", "120,000,000"},
        {"二〇二四", "二〇二四"},
        {"一二三", "一二三"},
        {"十二百", "十二百"},
        {"千二", "1,002"},
        // The 万 of a written number multiplies it; 3万 is thirty thousand and stays as written.
        {"3万", "3万"},
        {"３万円", "３万円"},
        {"3千5百", "3千5百"},
        // Any other run touching written digits would be glued onto them.
        {"3五", "3五"},
        {"二十3", "二十3"},
        {"", ""},
        {"こんにちは", "こんにちは"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cardinal::replace_kanji_numbers(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::ja
