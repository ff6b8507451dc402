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
    for (const SpokenCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.written);
        EXPECT_EQ(spoken_form(c.written, "ja"), c.spoken);
    }
}

}  // namespace
}  // namespace vori::grammars
