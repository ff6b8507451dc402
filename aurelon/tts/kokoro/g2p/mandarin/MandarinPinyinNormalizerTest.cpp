/*
 * Checks both readers of pinyin against tables of written syllables. Each row is compared with the
 * defaulted equality of Syllable, so the base, the tone and both erhua flags must match; the
 * helper sets the flags to false, which pins that neither reader sets them for these inputs.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using MandarinPinyinNormalizer::Syllable;

Syllable syllable(std::string base, std::int64_t tone) {
    return Syllable{std::move(base), tone, false, false};
}

// Rejected rows cover a missing part, tones 0 and 6 on either side of the valid range, a digit
// between letters, a tone-marked letter, a space and an ill-formed byte.
TEST(MandarinPinyinNormalizerTest, ParseDigitFormReadsLettersAndOneTrailingTone) {
    struct Case {
        std::string text;
        std::optional<Syllable> expected;
    };
    // The decomposed ü row splits its literal before "3" because a hex escape takes in every hex
    // digit after it, so \x88 and 3 written together would be read as one escape.
    const Case cases[] = {
        {"zhong1", syllable("zhong", 1)},
        {"ZHONG1", syllable("zhong", 1)},
        {"Ma5", syllable("ma", 5)},
        {"nü3", syllable("nv", 3)},
        {"NÜ3", syllable("nv", 3)},
        {"nu\xCC\x88"
         "3",
         syllable("nv", 3)},  // u + combining diaeresis is ü
        {"lv4", syllable("lv", 4)},
        {"", std::nullopt},
        {"1", std::nullopt},
        {"zhong", std::nullopt},
        {"zhong0", std::nullopt},
        {"zhong6", std::nullopt},
        {"ni3hao3", std::nullopt},
        {"zhōng1", std::nullopt},
        {"zh ong1", std::nullopt},
        {"zh\xFFong1", std::nullopt},
        {"zhong1\xCC\x81", std::nullopt},  // the digit carries a mark: not a digit character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(c.text), c.expected);
    }
}

// Contrast with the digit form: here "Zhōng" keeps its capital and an ill-formed byte stays in the
// base.
TEST(MandarinPinyinNormalizerTest, NormalizeTakesTheToneOfTheLastMarkedLetter) {
    struct Case {
        std::string text;
        Syllable expected;
    };
    const Case cases[] = {
        {"", syllable("", 5)},
        {"zhōng", syllable("zhong", 1)},
        {"lǘ", syllable("lv", 2)},
        {"lǜ", syllable("lv", 4)},
        {"nü", syllable("nv", 5)},
        {"ma", syllable("ma", 5)},
        {"hǎo", syllable("hao", 3)},
        {"ńg", syllable("ng", 2)},
        {"ḿ", syllable("m", 2)},
        {"áà", syllable("aa", 4)},                // two marks: the later one
        {"zho\xCC\x84ng", syllable("zhong", 1)},  // decomposed ō
        {"Zhōng", syllable("Zhong", 1)},          // no lower-casing
        {"x\xFFy", syllable("x\xFFy", 5)},        // anything else passes through
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MandarinPinyinNormalizer::normalize(c.text), c.expected);
    }
}

}  // namespace
}  // namespace aurelon
