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
    for (const SpokenCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.written);
        EXPECT_EQ(spoken_form(c.written, "zh"), c.spoken);
    }
}

}  // namespace
}  // namespace vori::grammars
