/*
 * Pins down the symbol tables through tables of cases: pinyin to symbols, bopomofo to pinyin, and
 * one through the other. An absent result is an expected value like any other, so rejected input
 * sits in the same tables as accepted input. The round-trip test catches a change made to the
 * rewrites of only one direction, and the last test fixes the punctuation set by both its size and
 * its members.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// Covers each rewrite of the final at least once, such as liu (iu to iou), jun (un to vn) and gui
// (ui to uei), along with the erhua and tone rules.
TEST(MandarinBopomofoMapTest, EncodeSpellsSyllablesInKokoroSymbols) {
    struct Case {
        std::string syllable;
        std::int64_t tone;
        bool erhua;
        std::optional<std::string> expected;
    };
    // The absent results have different causes: ng and hm split into an initial and a rest that is
    // no final, yo and nue leave a final without a symbol, ZHONG matches no lower-case initial,
    // and ê and the 0xFF byte are stopped by the ASCII check.
    const Case cases[] = {
        {"zhong", 1, false, "ㄓ中1"},
        {"zi", 3, false, "ㄗㄭ3"},
        {"shi", 4, false, "ㄕ十4"},
        {"liu", 2, false, "ㄌ又2"},
        {"jun", 4, false, "ㄐ云4"},
        {"you", 3, false, "又3"},
        {"yi", 1, false, "ㄧ1"},
        {"er", 2, false, "ㄦ2"},
        {"hua", 4, true, "ㄏ穵R4"},
        {"ge", 4, true, "ㄍㄦ4"},  // an initial with the final e: the final becomes er, no marker
        {"e", 2, true, "ㄜR2"},    // without an initial the marker is added
        {"er", 3, true, "ㄦR3"},
        {"m", 2, false, "ㄇ2"},
        {"nve", 3, false, "ㄋ月3"},
        {"lve", 4, false, "ㄌ月4"},
        {"gui", 4, false, "ㄍ为4"},
        {"dun", 1, false, "ㄉ文1"},
        {"xuan", 2, false, "ㄒ元2"},
        {"ri", 4, false, "ㄖ十4"},
        {"wu", 3, false, "ㄨ3"},
        {"yuan", 2, false, "元2"},
        {"weng", 1, false, "瓮1"},
        {"ma", 5, false, "ㄇㄚ5"},
        {"zhong", 0, false, "ㄓ中"},  // tones outside 1 to 5 add no digit
        {"zhong", 6, false, "ㄓ中"},
        {"ng", 2, false, std::nullopt},
        {"hm", 1, false, std::nullopt},
        {"yo", 1, false, std::nullopt},
        {"ê", 1, false, std::nullopt},
        {"nue", 4, false, std::nullopt},
        {"lue", 4, false, std::nullopt},
        {"", 1, false, std::nullopt},
        {"ZHONG", 1, false, std::nullopt},
        {"zh\xFF", 1, false, std::nullopt},
    };
    // The trace names the failing row, since the loop goes on after a failed EXPECT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.syllable + " " + std::to_string(c.tone) + (c.erhua ? " erhua" : ""));
        EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, c.tone, c.erhua), c.expected);
    }
}

// The last two groups check what must stay unchanged: i after b, which is no sibilant, and in
// after z, because only a final of exactly i is replaced.
TEST(MandarinBopomofoMapTest, EncodeStepsNormaliseStandaloneSpellingsAndApicalVowels) {
    EXPECT_EQ(MandarinBopomofoMap::normalizePinyinForLookup("yun"), "vn");
    EXPECT_EQ(MandarinBopomofoMap::normalizePinyinForLookup("wei"), "uei");
    EXPECT_EQ(MandarinBopomofoMap::normalizePinyinForLookup("zhong"), "zhong");
    std::string final = "i";
    MandarinBopomofoMap::sibilantIFix("c", final);
    EXPECT_EQ(final, "ii");
    final = "i";
    MandarinBopomofoMap::sibilantIFix("r", final);
    EXPECT_EQ(final, "iii");
    final = "i";
    MandarinBopomofoMap::sibilantIFix("b", final);
    EXPECT_EQ(final, "i");
    final = "in";
    MandarinBopomofoMap::sibilantIFix("z", final);
    EXPECT_EQ(final, "in");
}

// Syllable values are compared whole, so the two flags that follow the tone must come out false as
// well.
TEST(MandarinBopomofoMapTest, DecodeReadsStandardBopomofoWithMarksOrDigits) {
    struct Case {
        std::string bopomofo;
        std::optional<Syllable> expected;
    };
    const auto syllable = [](std::string base, std::int64_t tone) {
        return std::optional<Syllable>(Syllable{std::move(base), tone, false, false});
    };
    // The accepted rows cover the ways a final is respelled: ㄨㄥ is ong after ㄓ but weng alone, ㄩ
    // is v after ㄌ but u after ㄐ, and ㄓ and ㄙ gain an i. Among the rejected ones, ㄝ alone is
    // missing from the table of standard finals, and ㄅ takes no apical vowel.
    const Case cases[] = {
        {"ㄓㄨㄥ", syllable("zhong", 1)},
        {"ㄓㄨㄥˋ", syllable("zhong", 4)},
        {"ㄌㄩˋ", syllable("lv", 4)},
        {"ㄐㄩㄝˊ", syllable("jue", 2)},
        {"ㄍㄨㄟˋ", syllable("gui", 4)},
        {"ㄉㄨㄥ3", syllable("dong", 3)},
        {"ㄩㄥˇ", syllable("yong", 3)},
        {"ㄨㄥ", syllable("weng", 1)},
        {"ㄓ", syllable("zhi", 1)},
        {"ㄙˋ", syllable("si", 4)},
        {"ㄦˊ", syllable("er", 2)},
        {"ㄇㄚ˙", syllable("ma", 5)},
        {"ㄌㄧㄡˊ", syllable("liu", 2)},
        {"ㄒㄩㄢ", syllable("xuan", 1)},
        {"ㄧ", syllable("yi", 1)},
        {"ㄚ", syllable("a", 1)},
        {"", std::nullopt},
        {"˙ㄇㄚ", std::nullopt},
        {"ㄅ", std::nullopt},
        {"中", std::nullopt},
        {"ㄭ", std::nullopt},
        {"ㄇㄚˉ", std::nullopt},  // the first-tone mark is not read
        {"ㄝ", std::nullopt},
        {"ˊ", std::nullopt},
        {"zhong1", std::nullopt},
        {"\xFF\xFE", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bopomofo);
        EXPECT_EQ(MandarinBopomofoMap::decode(c.bopomofo), c.expected);
    }
}

// For ㄩㄥˇ the path is iong, then yong 3 from decode, then iong again in encode and 用3.
TEST(MandarinBopomofoMapTest, EveryDecodedSyllableEncodesBack) {
    // A standard bopomofo syllable decoded and spelled again must give the Kokoro symbols of the same
    // initial, final and tone: the two tables agree.
    const std::pair<std::string, std::string> cases[] = {
        {"ㄓㄨㄥ", "ㄓ中1"}, {"ㄌㄩˋ", "ㄌㄩ4"},  {"ㄐㄩㄝˊ", "ㄐ月2"}, {"ㄍㄨㄟˋ", "ㄍ为4"},
        {"ㄩㄥˇ", "用3"},    {"ㄨㄥ", "瓮1"},     {"ㄓ", "ㄓ十1"},      {"ㄙˋ", "ㄙㄭ4"},
        {"ㄦˊ", "ㄦ2"},      {"ㄑㄩㄣ", "ㄑ云1"}, {"ㄌㄧㄡˊ", "ㄌ又2"}, {"ㄉㄨㄣ", "ㄉ文1"},
    };
    for (const auto& [bopomofo, symbols] : cases) {
        SCOPED_TRACE(bopomofo);
        const std::optional<Syllable> decoded = MandarinBopomofoMap::decode(bopomofo);
        // ASSERT rather than EXPECT, because the next line dereferences the optional; a failure
        // ends the test at this row.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(MandarinBopomofoMap::encode(decoded->base, decoded->tone, false), symbols);
    }
}

// With the size fixed at 15, finding the fifteen distinct characters below leaves no room for an
// unexpected extra one.
TEST(MandarinBopomofoMapTest, AllowedPunctuationIsTheFifteenPauseCharacters) {
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
    for (const std::string character :
         {";", ":", ",", ".", "!", "?", "/", "—", "…", "\"", "(", ")", "“", "”", " "}) {
        EXPECT_TRUE(MandarinBopomofoMap::isAllowedPunctuation(character)) << character;
    }
    // The full-width comma and the ideographic full stop are refused because they have no
    // canonical equivalence to ASCII, and empty text is no character of the set.
    for (const std::string character : {"，", "。", "-", "'", "a", ""}) {
        EXPECT_FALSE(MandarinBopomofoMap::isAllowedPunctuation(character)) << character;
    }
    EXPECT_TRUE(MandarinBopomofoMap::isAllowedPunctuation("\u037E"));  // Greek question mark ≡ ";"
}

}  // namespace
}  // namespace aurelon
