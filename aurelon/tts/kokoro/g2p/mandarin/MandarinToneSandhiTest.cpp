/*
 * Checks MandarinToneSandhi::apply, which changes a syllable list in place, by comparing the tones
 * it leaves behind with expected ones. Two helpers turn written pinyin into syllables and take the
 * tones out again, so one table can cover 不, 一 and runs of third tones. The second test compares
 * whole syllables, which also catches a change outside the tone.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinToneSandhi.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using MandarinPinyinNormalizer::Syllable;

// "bu4 bu4" → syllables; tones() reads them back.
std::vector<Syllable> syllables(const std::vector<std::string>& written) {
    std::vector<Syllable> out;
    // Each string must be non-empty and end in one digit: "hao3" splits into the base "hao" and
    // tone 3.
    for (const std::string& s : written)
        out.push_back(Syllable{s.substr(0, s.size() - 1), s.back() - '0', false, false});
    return out;
}

std::vector<std::int64_t> tones(const std::vector<Syllable>& list) {
    std::vector<std::int64_t> out;
    for (const Syllable& s : list) out.push_back(s.tone);
    return out;
}

TEST(MandarinToneSandhiTest, BuYiAndThirdToneRuns) {
    struct Case {
        std::vector<std::string> input;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {{"bu4", "bu4"}, {2, 4}},
        {{"bu4", "shi4"}, {2, 4}},
        {{"bu4", "hao3"}, {4, 3}},
        {{"yi1", "ge4"}, {2, 4}},
        {{"yi1", "tian1"}, {4, 1}},
        {{"yi1", "nian2"}, {4, 2}},
        {{"yi1", "qi3"}, {4, 3}},
        {{"yi1", "de5"}, {1, 5}},
        {{"ni3", "hao3"}, {2, 3}},
        {{"zhan3", "lan3", "guan3"}, {2, 2, 3}},
        {{"wo3", "hen3", "hao3", "ma5", "ni3", "hao3"}, {2, 2, 3, 5, 2, 3}},
        {{"yi1", "bu4", "zuo4"}, {2, 2, 4}},  // 一 sees 不 as it was read, tone 4
        {{"hao3"}, {3}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<Syllable> list = syllables(c.input);
        MandarinToneSandhi::apply(list);
        EXPECT_EQ(tones(list), c.expected) << ::testing::PrintToString(c.input);
    }
}

TEST(MandarinToneSandhiTest, OnlyTheBaseAndToneMatterAndOtherFieldsStay) {
    std::vector<Syllable> list{{"bu", 4, true, false}, {"qu", 4, false, true}};
    MandarinToneSandhi::apply(list);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into more macro arguments.
    EXPECT_EQ(list, (std::vector<Syllable>{{"bu", 2, true, false}, {"qu", 4, false, true}}));
}

}  // namespace
}  // namespace aurelon
