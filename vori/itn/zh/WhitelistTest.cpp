/*
 * Checks phrase replacement, including a phrase that contains another and texts with nothing to
 * replace.
 */
#include "vori/itn/zh/Whitelist.h"

#include <gtest/gtest.h>

namespace vori::itn::zh {
namespace {

TEST(ChineseWhitelistTest, ReplacesSpelledOutTerms) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Phrases match inside longer words too, so 博士生 gives PhD生.
    const Case cases[] = {
        {"全球定位系统", "GPS"},
        {"脱氧核糖核酸和核糖核酸", "DNA和RNA"},
        {"博士生", "PhD生"},
        {"刷卡机", "POS机"},
        {"研究生管理专业入学考试和美国研究生入学考试", "GMAT和GRE"},
        {"你好", "你好"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(whitelist::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::zh
