#include "aurelon/tts/kokoro/g2p/mandarin/MandarinErhua.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using MandarinPinyinNormalizer::Syllable;
using Characters = std::vector<std::string>;

Syllable syllable(std::string base, std::int64_t tone, bool isErhuaSuffix = false) {
    return Syllable{std::move(base), tone, false, isErhuaSuffix};
}

TEST(MandarinErhuaTest, IsSuffixDecidesFromTheWordAndWhatPrecedesIt) {
    struct Case {
        Characters word;
        Characters preceding;
        bool expected;
    };
    const Case cases[] = {
        {{"儿"}, {"女"}, false},  // 女儿 is a daughter
        {{"哪", "儿"}, {}, true},
        {{"儿"}, {}, false},
        {{"胡", "同", "兒"}, {}, true},  // 兒 counts as 儿
        {{"儿"}, {"这"}, true},
        {{"儿"}, {"婴", "幼"}, false},  // 婴幼儿, from the two characters before
        {{"儿"}, {"我", "婴", "幼"}, false},
        {{"儿"}, {"一", "我", "这"}, true},  // only the last two count: 我这儿
        {{"幼", "儿"}, {}, false},
        {{"婴", "幼", "儿"}, {}, false},
        {{"好", "女", "儿"}, {}, false},  // the last two characters are 女儿
        {{"花", "儿"}, {}, false},
        {{"小", "院", "儿"}, {}, true},
        {{"儿", "子"}, {}, false},  // 儿 not last
        {{}, {"这"}, false},
        {{"个"}, {"这"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.preceding) + " + " + ::testing::PrintToString(c.word));
        EXPECT_EQ(MandarinErhua::isSuffix(c.word, c.preceding), c.expected);
    }
}

TEST(MandarinErhuaTest, MergeFoldsMarkedErIntoTheSyllableBefore) {
    std::vector<Syllable> list{syllable("wan", 2), syllable("er", 2, true)};
    MandarinErhua::merge(list);
    EXPECT_EQ(list, (std::vector<Syllable>{{"wan", 2, true, false}}));

    std::vector<Syllable> alone{syllable("er", 2, true)};
    MandarinErhua::merge(alone);
    EXPECT_EQ(alone, (std::vector<Syllable>{syllable("er", 2, true)}));

    // Unmarked er, er after er, and er after an empty base stay.
    std::vector<Syllable> kept{syllable("nv", 3),       syllable("er", 2), syllable("er", 2),
                               syllable("er", 2, true), syllable("", 5),   syllable("er", 2, true)};
    const std::vector<Syllable> before = kept;
    MandarinErhua::merge(kept);
    EXPECT_EQ(kept, before);

    std::vector<Syllable> several{syllable("na", 3), syllable("er", 2, true), syllable("qu", 4),
                                  syllable("wan", 2), syllable("er", 2, true)};
    MandarinErhua::merge(several);
    EXPECT_EQ(several,
              (std::vector<Syllable>{{"na", 3, true, false}, syllable("qu", 4), {"wan", 2, true, false}}));
}

TEST(MandarinErhuaTest, MergeKeepsSlashesAlignedAndMovesASlashPastAMergedEr) {
    std::vector<Syllable> list{syllable("wan", 2), syllable("er", 2, true), syllable("le", 5)};
    std::vector<bool> slashes{false, true, false};
    MandarinErhua::merge(list, slashes);
    EXPECT_EQ(list, (std::vector<Syllable>{{"wan", 2, true, false}, syllable("le", 5)}));
    EXPECT_EQ(slashes, (std::vector<bool>{false, true}));

    // A slash before a merged er at the end has nowhere to go.
    std::vector<Syllable> last{syllable("na", 3), syllable("er", 2, true)};
    std::vector<bool> lastSlashes{false, true};
    MandarinErhua::merge(last, lastSlashes);
    EXPECT_EQ(lastSlashes, (std::vector<bool>{false}));

    // Fewer flags than syllables: the ones given stay aligned, nothing is read past their end.
    std::vector<Syllable> longer{syllable("na", 3), syllable("er", 2, true), syllable("qu", 4),
                                 syllable("wan", 2), syllable("er", 2, true)};
    std::vector<bool> shortSlashes{false, false, true};
    MandarinErhua::merge(longer, shortSlashes);
    EXPECT_EQ(shortSlashes, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace aurelon
