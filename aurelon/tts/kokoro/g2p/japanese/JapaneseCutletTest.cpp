/*
 * Checks the conversion at two levels. The plain tests call single steps with hand-made words and
 * strings, while the fixture writes a small dictionary to disk and runs whole sentences through a
 * real tokenizer, with and without a word list.
 */
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseCutlet.h"

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/g2p/japanese/JapaneseTokenizer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/MecabDictionaryWriter.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;
using Cutlet = JapaneseCutlet;

TEST(JapaneseCutletTest, ReadingsBecomePhonemesKanaByKana) {
    // Each reading is also passed as the surface, which must not be ASCII or romajiWord would
    // return it before reading any kana.
    const std::pair<const char*, const char*> cases[] = {
        {"きゃく", "kʲakɯ"},  {"がっこう", "ɡaʔkoɯ"}, {"らーめん", "ɾaːmeɴ"}, {"さんぽ", "sampo"},
        {"さんが", "saŋɡa"},  {"さんに", "saɲɲi"},    {"さんと", "santo"},   {"さんや", "saɴja"},
        {"さん", "saɴ"},      {"すゞき", "sɨzɨkʲi"},  {"こゝろ", "kokoɾo"},  {"々", ""},
        {"ゝ", ""},           {"ちぃ", "ʨi"},         {"ふぁいる", "ɸaiɾɯ"}, {"っ", "ʔ"},
        {"ヷ", "va"},         {"か\u3099", ""},
    };
    for (const auto& [hira, phonemes] : cases)
        EXPECT_EQ(Cutlet::romajiWord({hira, hira, Cutlet::hiraganaType}), phonemes) << hira;

    // Type 5 and an empty reading show that ASCII text needs neither. Below, kanji give nothing,
    // and in a symbol word ・ becomes a space while x is copied.
    EXPECT_EQ(Cutlet::romajiWord({"Hello, world", "", 5}), "Hello, world");
    EXPECT_EQ(Cutlet::romajiWord({"漢", "漢", 2}), "");
    EXPECT_EQ(Cutlet::romajiWord({"「・」x", "", Cutlet::symbolType}), "“ ”x");
    EXPECT_EQ(Cutlet::addDakuten("ほ"), "ぼ");
    EXPECT_EQ(Cutlet::addDakuten("ま"), std::nullopt);
}

TEST(JapaneseCutletTest, TextFormsBeforeConversion) {
    EXPECT_EQ(Cutlet::foldingHalfWidthForms("ｶﾞｷﾞ"), "ガギ");
    // Only the "～" directly before 5 changes; the one before a stays.
    EXPECT_EQ(Cutlet::foldingHalfWidthForms("ｱ～5 ～a ｶ"), "ア〜5 ～a カ");
    EXPECT_EQ(Cutlet::katakanaToHiragana("ァガッコウヶヷーヽ"), "ぁがっこうゖヷーヽ");
    EXPECT_EQ(Cutlet::normalize("３〜５"), " さんから ご");
    EXPECT_EQ(Cutlet::normalize("3.5ㇰ"), " さん. ごク");
    // This ten-digit run is expected digit by digit, not as a quantity.
    EXPECT_EQ(Cutlet::normalize("1234567890円"), " いちにさんよんごろくななはちきゅうゼロ円");
    EXPECT_TRUE(Cutlet::isDecimalDigit("５"));
    EXPECT_TRUE(Cutlet::isDecimalDigit("٣"));
    // 五 has a numeric value but is not a decimal digit.
    EXPECT_FALSE(Cutlet::isDecimalDigit("五"));
    EXPECT_FALSE(Cutlet::isDecimalDigit("55"));
}

TEST(JapaneseCutletTest, SpacesAroundGlottalStops) {
    const std::pair<const char*, const char*> cases[] = {
        {"a ʔb", "aʔb"}, {". ʔb", ". ʔb"}, {"aʔ b", "aʔb"}, {"aʔ “b", "aʔ “b"}, {"ʔ ʔ", "ʔʔ"}, {" ʔ", " ʔ"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Cutlet::removingSpacesAroundGlottalStop(in), out) << in;
}

TEST(JapaneseCutletTest, TokensGluePunctuationToTheirWords) {
    // The punctuation has type 6, as phonemize gives to words the dictionary knows.
    const std::vector<Cutlet::Word> words{{"わたし", "わたし", 6}, {"「", "「", 6}, {"すし", "すし", 6},
                                          {"」", "」", 6},         {"。", "。", 6}};
    // With an empty list nothing is joined. 」 takes the space from すし, and 。 then takes it from 」.
    EXPECT_EQ(Cutlet::romajiTokens(words, {}),
              (std::vector<Cutlet::Token>{{"βataɕi", true}, {"“", false}, {"sɨɕi", false}, {"”", false}, {".", true}}));
}

class JapaneseCutletPhonemizeTest : public ::testing::Test {
protected:
    JapaneseCutletPhonemizeTest() {
        // The dictionary must be on disk before the tokenizer is built from that path.
        tk::writeMecabDictionary(tmp.path(), tk::sampleJapaneseDictionary());
        tokenizer_ = std::make_unique<JapaneseTokenizer>(std::make_shared<const JapaneseMecabDictionary>(tmp.path()));
    }
    std::string phonemize(std::string_view text, const JapaneseWordList& words = {}) const {
        return Cutlet::phonemize(text, *tokenizer_, words);
    }

    // Declared before tokenizer_, so it is destroyed after it.
    testing::TemporaryDirectory tmp;
    std::unique_ptr<JapaneseTokenizer> tokenizer_;
};

TEST_F(JapaneseCutletPhonemizeTest, SentencesBecomeSpacedPhonemes) {
    // は giving "βa" and へ giving "e" show that dictionary readings win over the surface. In 東京 the
    // ː can only come from ー in the reading.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"がっこう。", "ɡaʔkoɯ."},
        {"学校へ行く", "ɡaʔkoɯ e ikɯ"},
        {"わたしは「すし」", "βataɕi βa “sɨɕi”"},
        {"（カタカナ）です", "«katakana» desɨ"},
        {"Hello がっこう", "Hello ɡaʔkoɯ"},
        {" 漢 がっこう 漢 ", "ɡaʔkoɯ"},
        {"漢", ""},
        {"３〜５", "saɴ kaɾa ɡo"},
        {"ｶﾞｯｺｳ", "ɡaʔkoɯ"},
        {"東京", "toːkʲoː"},
    };
    for (const auto& [text, phonemes] : cases) EXPECT_EQ(phonemize(text), phonemes) << text;
}

TEST_F(JapaneseCutletPhonemizeTest, TheWordListJoinsWordsIntoOneReading) {
    EXPECT_EQ(phonemize("かんぱい"), "kaɴ pai");
    // Joined, ん sees ぱ and becomes m; apart, it ends its word and stays ɴ.
    EXPECT_EQ(phonemize("かんぱい", JapaneseWordList({"かんぱい"})), "kampai");
    EXPECT_EQ(phonemize("かんぱいのすし", JapaneseWordList({"かんぱいの", "x"})), "kampaino sɨɕi");
}

}  // namespace
}  // namespace aurelon
