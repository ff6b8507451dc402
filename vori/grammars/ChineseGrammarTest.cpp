#include <gtest/gtest.h>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// Written Chinese and how it is read aloud, class by class, as the language writes and says it; the
// last rows mix classes in one sentence.
TEST(ChineseGrammarTest, ReadsEachClassAsTheLanguageDoes) {
    const SpokenCase cases[] = {
        {"cardinal", "人口是12345678人。", "人口是一千二百三十四万五千六百七十八人。"},
        {"cardinal", "有1001个。", "有一千零一个。"},
        {"cardinal", "有1010个。", "有一千零一十个。"},
        {"cardinal", "有2000个。", "有两千个。"},
        {"cardinal", "有15个。", "有十五个。"},
        {"cardinal", "有100000001个。", "有一亿零一个。"},
        {"decimal", "是3.14。", "是三点一四。"},
        {"fraction", "3/4的人。", "四分之三的人。"},
        {"money", "付了¥5.50。", "付了五元五角。"},
        {"money", "付了¥5.05。", "付了五元零五分。"},
        {"money", "付了$20。", "付了二十美元。"},
        {"money", "付了200元。", "付了两百元。"},
        {"measure", "走了5km。", "走了五公里。"},
        {"measure", "上涨了50%。", "上涨了百分之五十。"},
        {"measure", "温度20℃。", "温度二十摄氏度。"},
        {"date", "在2024-05-03。", "在二零二四年五月三日。"},
        {"date", "2024年3月4日。", "二零二四年三月四日。"},
        {"time", "在14:30。", "在十四点三十分。"},
        {"time", "在9:05。", "在九点零五分。"},
        {"telephone", "电话138 1234 5678。", "电话一三八，一二三四，五六七八。"},
        {"electronic", "邮箱info@example.cn。", "邮箱info 艾特 example 点 cn。"},
        {"mixed", "2024年3月4日14:30我付了¥5.50。", "二零二四年三月四日十四点三十分我付了五元五角。"},
    };
    expect_readings(cases, "zh");
}

// Whole numbers up to 10^18 - 1, grouped or not, with the language's scale words; one below and one above
// each step, zeros inside groups; 10^18, the first number beyond, is read digit by digit.
TEST(ChineseGrammarTest, ReadsLargeNumbersUpToTheLargestSupported) {
    const SpokenCase cases[] = {
        {"number", "999999", "九十九万九千九百九十九"},
        {"number", "1000000", "一百万"},
        {"number", "1000001", "一百万零一"},
        {"number", "999999999", "九亿九千九百九十九万九千九百九十九"},
        {"number", "1000000000", "十亿"},
        {"number", "1000000001", "十亿零一"},
        {"number", "999999999999", "九千九百九十九亿九千九百九十九万九千九百九十九"},
        {"number", "1000000000000", "一万亿"},
        {"number", "1000000000001", "一万亿零一"},
        {"number", "999999999999999", "九百九十九万九千九百九十九亿九千九百九十九万九千九百九十九"},
        {"number", "1000000000000000", "一千万亿"},
        {"number", "1000000000000001", "一千万亿零一"},
        {"number", "999999999999999999",
         "九十九亿九千九百九十九万九千九百九十九亿九千九百九十九万九千九百九十九"},
        {"number", "1000000000000000000", "一零零零零零零零零零零零零零零零零零零"},
        {"number", "1000005", "一百万零五"},
        {"number", "100300", "十万零三百"},
        {"number", "有9999个。", "有九千九百九十九个。"},
        {"number", "有10000个。", "有一万个。"},
        {"number", "有10005个。", "有一万零五个。"},
        {"number", "有100300个。", "有十万零三百个。"},
        {"number", "有1005个。", "有一千零五个。"},
        {"number", "有20000个。", "有两万个。"},
        {"number", "有99999999个。", "有九千九百九十九万九千九百九十九个。"},
        {"number", "有100000000个。", "有一亿个。"},
        {"number", "有1000000000000个。", "有一万亿个。"},
        {"number", "有1000000000005个。", "有一万亿零五个。"},
        {"number", "有2000000000000个。", "有两万亿个。"},
        {"number", "有10000000000000000个。", "有一亿亿个。"},
        {"number", "是999999999999999999。",
         "是九十九亿九千九百九十九万九千九百九十九亿九千九百九十九万九千九百九十九。"},
        {"number", "是1000000000000000000。", "是一零零零零零零零零零零零零零零零零零零。"},
        {"number", "是1,000,000,000,000,000,000。", "是一零零零零零零零零零零零零零零零零零零。"},
    };
    expect_readings(cases, "zh");
}

// Telephone numbers in the forms the language writes them, read in their digit groups; an amount stays an
// amount.
TEST(ChineseGrammarTest, ReadsTelephoneNumbersInTheirGroups) {
    const SpokenCase cases[] = {
        {"telephone", "电话13812345678。", "电话一三八一二三四五六七八。"},
        {"telephone", "电话138-1234-5678。", "电话一三八，一二三四，五六七八。"},
        {"telephone", "电话+86 138 1234 5678。", "电话加八六，一三八，一二三四，五六七八。"},
        // One or two digits before a lone point are a decimal's integer part, however long the fraction.
        {"telephone", "电话555.1234。", "电话五五五，一二三四。"},
        {"telephone", "圆周率是3.1415926。", "圆周率是三点一四一五九二六。"},
        {"telephone", "圆周率是 3.1415926 。", "圆周率是 三点一四一五九二六 。"},
    };
    expect_readings(cases, "zh");
}

// Ratios and scores (a colon that cannot be a time), ranges with a dash, 24/7, and the Unicode minus sign.
TEST(ChineseGrammarTest, ReadsRatiosScoresRangesAndMinus) {
    const SpokenCase cases[] = {
        {"ratio", "屏幕是16:9。", "屏幕是十六比九。"},          {"ratio", "比分2-1。", "比分二比一。"},
        {"ratio", "全天24/7服务。", "全天二十四七服务。"},      {"ratio", "第17–19页。", "第十七到十九页。"},
        {"ratio", "1990-1995年。", "一九九零年到一九九五年。"}, {"ratio", "温度−5℃。", "温度负五摄氏度。"},
    };
    expect_readings(cases, "zh");
}

// Street abbreviations, feet and inches, squared and cubed units.
TEST(ChineseGrammarTest, SpeaksStreetsFeetAndInchesAndUnitsOfAreaAndVolume) {
    const SpokenCase cases[] = {
        {"written", "身高5'11\"。", "身高五英尺十一英寸。"},
        {"written", "面积5m²。", "面积五平方米。"},
        {"written", "面积5m2。", "面积五平方米。"},
        {"written", "体积3km³。", "体积三立方千米。"},
    };
    expect_readings(cases, "zh");
}

}  // namespace
}  // namespace vori::grammars
