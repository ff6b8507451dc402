#include <gtest/gtest.h>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// Written Japanese and how it is read aloud, class by class, as the language writes and says it; the
// last rows mix classes in one sentence.
TEST(JapaneseGrammarTest, ReadsEachClassAsTheLanguageDoes) {
    const SpokenCase cases[] = {
        {"cardinal", "人口は12345678人です。", "人口は千二百三十四万五千六百七十八人です。"},
        {"cardinal", "１２３人です。", "百二十三人です。"},
        {"cardinal", "1,234円です。", "千二百三十四円です。"},
        {"cardinal", "第3回です。", "第三回です。"},
        {"cardinal", "10000000円です。", "千万円です。"},
        {"decimal", "３．１４です。", "三点一四です。"},
        {"decimal", "0.5です。", "零点五です。"},
        {"fraction", "3/4の人です。", "四分の三の人です。"},
        {"money", "¥1500です。", "千五百円です。"},
        {"money", "$5です。", "五ドルです。"},
        {"measure", "5kmです。", "五キロメートルです。"},
        {"measure", "50%です。", "五十パーセントです。"},
        {"measure", "20℃です。", "二十度です。"},
        {"date", "2024/05/03です。", "二千二十四年五月三日です。"},
        {"date", "2024年3月4日です。", "二千二十四年三月四日です。"},
        {"time", "14:30です。", "十四時三十分です。"},
        {"time", "9:05です。", "九時五分です。"},
        {"telephone", "電話は03-1234-5678です。", "電話は〇三、一二三四、五六七八です。"},
        {"electronic", "メールはinfo@example.jpです。", "メールはinfo アット example ドット jpです。"},
        {"mixed", "2024年3月4日の14:30に500円を払いました。",
         "二千二十四年三月四日の十四時三十分に五百円を払いました。"},
    };
    expect_readings(cases, "ja");
}

// Whole numbers up to 10^18 - 1, grouped or not, with the language's scale words; one below and one above
// each step, zeros inside groups; 10^18, the first number beyond, is read digit by digit.
TEST(JapaneseGrammarTest, ReadsLargeNumbersUpToTheLargestSupported) {
    const SpokenCase cases[] = {
        {"number", "999999", "九十九万九千九百九十九"},
        {"number", "1000000", "百万"},
        {"number", "1000001", "百万一"},
        {"number", "999999999", "九億九千九百九十九万九千九百九十九"},
        {"number", "1000000000", "十億"},
        {"number", "1000000001", "十億一"},
        {"number", "999999999999", "九千九百九十九億九千九百九十九万九千九百九十九"},
        {"number", "1000000000000", "一兆"},
        {"number", "1000000000001", "一兆一"},
        {"number", "999999999999999", "九百九十九兆九千九百九十九億九千九百九十九万九千九百九十九"},
        {"number", "1000000000000000", "千兆"},
        {"number", "1000000000000001", "千兆一"},
        {"number", "999999999999999999",
         "九十九京九千九百九十九兆九千九百九十九億九千九百九十九万九千九百九十九"},
        {"number", "1000000000000000000", "一〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇"},
        {"number", "1000005", "百万五"},
        {"number", "100300", "十万三百"},
        {"number", "人口は9999人です。", "人口は九千九百九十九人です。"},
        {"number", "人口は10000人です。", "人口は一万人です。"},
        {"number", "人口は10005人です。", "人口は一万五人です。"},
        {"number", "人口は12345678人です。", "人口は千二百三十四万五千六百七十八人です。"},
        {"number", "価格は1000000000000円です。", "価格は一兆円です。"},
        {"number", "価格は12345678901234567円です。",
         "価格は一京二千三百四十五兆六千七百八十九億百二十三万四千五百六十七円です。"},
        {"number", "価格は999999999999999999円です。",
         "価格は九十九京九千九百九十九兆九千九百九十九億九千九百九十九万九千九百九十九円です。"},
        {"number", "価格は1000000000000000000円です。",
         "価格は一〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇円です。"},
        {"number", "価格は1,000,000,000,000,000,000円です。",
         "価格は一〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇〇円です。"},
    };
    expect_readings(cases, "ja");
}

// Telephone numbers in the forms the language writes them, read in their digit groups; an amount stays an
// amount.
TEST(JapaneseGrammarTest, ReadsTelephoneNumbersInTheirGroups) {
    const SpokenCase cases[] = {
        {"telephone", "電話は03-1234-5678です。", "電話は〇三、一二三四、五六七八です。"},
        {"telephone", "電話は090-1234-5678です。", "電話は〇九〇、一二三四、五六七八です。"},
        {"telephone", "電話は+81 3-1234-5678です。", "電話はプラス八一、三、一二三四、五六七八です。"},
        // One or two digits before a lone point are a decimal's integer part, however long the fraction.
        {"telephone", "電話は555.1234です。", "電話は五五五、一二三四です。"},
        {"telephone", "円周率は3.1415926です。", "円周率は三点一四一五九二六です。"},
        {"telephone", "円周率は 3.1415926 です。", "円周率は 三点一四一五九二六 です。"},
    };
    expect_readings(cases, "ja");
}

// Ratios and scores (a colon that cannot be a time), ranges with a dash, 24/7, and the Unicode minus sign.
TEST(JapaneseGrammarTest, ReadsRatiosScoresRangesAndMinus) {
    const SpokenCase cases[] = {
        {"ratio", "画面は16:9です。", "画面は十六対九です。"},
        {"ratio", "2-1で勝った。", "二対一で勝った。"},
        {"ratio", "24/7営業です。", "二十四七営業です。"},
        {"ratio", "17〜19ページです。", "十七から十九ページです。"},
        {"ratio", "1990-1995年の記録。", "千九百九十から千九百九十五年の記録。"},
        {"ratio", "17–19ページです。", "十七から十九ページです。"},
        {"ratio", "気温は−5℃です。", "気温はマイナス五度です。"},
    };
    expect_readings(cases, "ja");
}

// Street abbreviations, feet and inches, squared and cubed units.
TEST(JapaneseGrammarTest, SpeaksStreetsFeetAndInchesAndUnitsOfAreaAndVolume) {
    const SpokenCase cases[] = {
        {"written", "身長は5'11\"です。", "身長は五フィート十一インチです。"},
        {"written", "面積は5m²です。", "面積は五平方メートルです。"},
        {"written", "面積は5m2です。", "面積は五平方メートルです。"},
        {"written", "体積は3km³です。", "体積は三立方キロメートルです。"},
    };
    expect_readings(cases, "ja");
}

}  // namespace
}  // namespace vori::grammars
