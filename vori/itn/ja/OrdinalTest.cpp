/*
 * Checks both ordinal markers, alone and together in one text.
 */
#include "vori/itn/ja/Ordinal.h"

#include <gtest/gtest.h>

namespace vori::itn::ja {
namespace {

TEST(JapaneseOrdinalTest, WritesCountedNumbers) {
    struct Case {
        const char* text;
        const char* written;
    };
    // 万 is multiplied out and no comma is added, so 第一万 gives 第10000. In 3万番目 the run 万 touches a
    // written digit and stays.
    const Case cases[] = {
        {"三番目", "3番目"},      {"番目", "番目"},       {"二二番目", "二二番目"},
        {"第一", "第1"},          {"第一万", "第10000"},  {"第千二百", "第1200"},
        {"第二十一回", "第21回"}, {"第x", "第x"},         {"第", "第"},
        {"第二二", "第二二"},     {"3万番目", "3万番目"}, {"十番目と第三", "10番目と第3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ordinal::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::ja
