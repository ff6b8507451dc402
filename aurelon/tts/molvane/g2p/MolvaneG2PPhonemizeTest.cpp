#include "aurelon/tts/molvane/g2p/MolvaneG2P.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/molvane/MolvaneG2PFiles.h"

namespace aurelon {
namespace {

namespace tm = testing::molvane;

class MolvaneG2PPhonemizeTest : public ::testing::Test {
protected:
    void SetUp() override { SetUp(tm::defaultTables()); }
    void SetUp(const tm::Tables& tables) {
        tm::writeRepository(folder_.path(), tables);
        g2p_.emplace(MolvaneG2PData::load(folder_ / "molvane_g2p.json"),
                     platform::coreml::MLModel::load(folder_ / "MolvaneG2P.mlmodelc"));
    }
    std::string fr(std::string_view text) { return g2p_->phonemize(text, MolvaneLanguage::french); }
    std::string es(std::string_view text) { return g2p_->phonemize(text, MolvaneLanguage::spanish); }
    std::string hi(std::string_view text) { return g2p_->phonemize(text, MolvaneLanguage::hindi); }

    static std::string n(const std::string& code, const std::string& key) {
        return tm::numberWord(code, key);
    }

    testing::TemporaryDirectory folder_;
    std::optional<MolvaneG2P> g2p_;
};

TEST_F(MolvaneG2PPhonemizeTest, NumbersPercentSignsAndThousandsGroups) {
    EXPECT_EQ(fr(""), "");
    EXPECT_EQ(es("   \n\t"), "");
    EXPECT_EQ(fr("50%"), n("fr", "50") + " pu\xCA\x81 s\xC9\x91\xCC\x83");  // puʁ sɑ̃
    EXPECT_EQ(es("7 %"), n("es", "7") + " po\xC9\xBE \xCE\xB8jento");       // poɾ θjento
    EXPECT_EQ(fr("1 000 000 \xE2\x82\xAC"),
              "\xC5\x93\xCC\x83 " + n("fr", "million") + " \xE2\x82\xAC");  // œ̃ million €
    EXPECT_EQ(fr("1\xC2\xA0"
                 "000"),
              n("fr", "thousand"));  // a no-break space between groups
    EXPECT_EQ(fr("1 0000"), n("fr", "1") + " " + n("fr", "0"));
    EXPECT_EQ(fr("1 000abc"),
              n("fr", "1") + " " + n("fr", "0") + " " + tm::spelled(1, "fr", "#", "abc", "#"));
    // Only French joins groups.
    EXPECT_EQ(es("1 000"), n("es", "1") + " " + n("es", "0"));
    // Nine digits are one number; more are read digit by digit.
    EXPECT_EQ(es("123456789"), n("es", "100+") + " " + n("es", "23") + " " + n("es", "millones") + " " +
                                   n("es", "400") + " " + n("es", "56") + " " + n("es", "thousand") + " " +
                                   n("es", "700") + " " + n("es", "89"));
    EXPECT_EQ(es("12345678901"), n("es", "1") + " " + n("es", "2") + " " + n("es", "3") + " " + n("es", "4") +
                                     " " + n("es", "5") + " " + n("es", "6") + " " + n("es", "7") + " " +
                                     n("es", "8") + " " + n("es", "9") + " " + n("es", "0") + " " +
                                     n("es", "1"));
    // The full stop of "3.14" is dropped and its two numbers read apart.
    EXPECT_EQ(es("3.14"), n("es", "3") + " " + n("es", "14"));
    // A run of 10,000 digits reads digit by digit.
    std::string ones;
    for (int i = 0; i < 10000; ++i) ones += (i ? " " : "") + n("fr", "1");
    EXPECT_EQ(fr(std::string(10000, '1')), ones);
    // Devanagari digits are digits.
    EXPECT_EQ(hi("\xE0\xA5\xAB"), n("hi", "5"));  // ५
}

TEST_F(MolvaneG2PPhonemizeTest, PunctuationStaysAroundTheWordsAndCutsTheirContexts) {
    // «Bonjour», Paris: quotes become “ ”, and punctuation on either side cuts both contexts to "#".
    tm::Tables tables = tm::defaultTables();
    tables.lexicon["fr"].words.erase("Bonjour");
    SetUp(tables);
    EXPECT_EQ(fr("\xC2\xAB"
                 "Bonjour\xC2\xBB, Paris"),
              "\xE2\x80\x9C" + tm::spelled(2, "fr", "#", "bonjour", "#") + "\xE2\x80\x9D, " +
                  tm::spelled(2, "fr", "#", "paris", "#"));
    // Neighbouring words see each other's letters.
    EXPECT_EQ(fr("le chat"),
              tm::spelled(2, "fr", "#", "le", "c") + " " + tm::spelled(2, "fr", "e", "chat", "#"));
    // The apostrophe inside a word stays in its one job.
    EXPECT_EQ(fr("l'homme"), tm::spelled(1, "fr", "#", "l'homme", "#"));
    // A dash piece passes through; a hyphen piece vanishes with the hyphens.
    EXPECT_EQ(es("por \xE2\x80\x94 ciento"), "po\xC9\xBE \xE2\x80\x94 \xCE\xB8jento");
    EXPECT_EQ(es("por - ciento"), "po\xC9\xBE  \xCE\xB8jento");
    // A zero-width joiner inside a word is gone before the word is looked at.
    EXPECT_EQ(fr("bon\xE2\x80\x8Djour"), tm::spelled(1, "fr", "#", "bonjour", "#"));
    // Characters the vocabulary lacks reach the model as "<unk>".
    EXPECT_EQ(fr("a\xE2\x88\x9E"
                 "b"),
              "[1]fr#{a?b}#");
}

TEST_F(MolvaneG2PPhonemizeTest, DandasPartHindiWordsAndRepeatedRunsShareTheFirstContext) {
    const std::string namaste = "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87";
    const std::string duniya = "\xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE";
    const std::string danda = "\xE0\xA5\xA4";
    EXPECT_EQ(hi(namaste + danda + duniya),
              "n\xC9\x99m\xC9\x99ste" + danda + " " + tm::spelled(1, "hi", "#", duniya, "#"));

    // In "12ab12" the second 12 equals the first run and softens after the piece's left context too.
    tm::Tables tables = tm::defaultTables();
    tables.numbers["es"]["12"] =
        "\xCB\x88"
        "do\xCE\xB8"
        "e";  // ˈdoθe
    SetUp(tables);
    const std::string softened =
        "\xCB\x88\xC3\xB0o\xCE\xB8"
        "e";  // ˈðoθe
    EXPECT_EQ(es("a 12ab12"), tm::spelled(2, "es", "#", "a", "1") + " " + softened + " " +
                                  tm::spelled(2, "es", "#", "ab", "#") + " " + softened);
    EXPECT_EQ(es("12"),
              "\xCB\x88"
              "do\xCE\xB8"
              "e");

    // English reads digits as nothing.
    EXPECT_EQ(g2p_->phonemize("7 a", MolvaneLanguage::americanEnglish), " [1]enus7{a}#");
}

TEST(MolvaneG2PTextTest, PiecesWordsAndContexts) {
    using W = MolvaneG2P::Word;
    EXPECT_EQ(MolvaneG2P::splitWhitespace(U"\u001Ca  b\u2029c\u001F"),
              (std::vector<std::u32string>{U"a", U"b", U"c"}));
    EXPECT_EQ(MolvaneG2P::word(U"(\u00ABhi!)"), (W{U"hi", 2, true, true}));
    EXPECT_EQ(MolvaneG2P::word(U"\u200Bx"), (W{U"x", 1, true, false}));
    EXPECT_EQ(MolvaneG2P::word(U"\u00BD"), (W{U"\u00BD", 0, false, false}));
    EXPECT_EQ(MolvaneG2P::word(U"?!\u2014"), std::nullopt);
    EXPECT_EQ(MolvaneG2P::word(U"'\u0301'"), std::nullopt);  // a lone mark is no word
    const std::vector<std::optional<W>> words = {W{U"Ab", 0, false, false}, W{U"\u00C9c", 0, false, true},
                                                 W{U"d", 0, false, false}, std::nullopt,
                                                 W{U"e", 0, false, false}};
    EXPECT_EQ(MolvaneG2P::contexts(words),
              (std::vector<std::optional<MolvaneG2P::Context>>{
                  MolvaneG2P::Context{"#", "\xC3\xA9"}, MolvaneG2P::Context{"b", "#"},
                  MolvaneG2P::Context{"#", "#"}, std::nullopt, MolvaneG2P::Context{"#", "#"}}));
    EXPECT_EQ(MolvaneG2P::digitRuns(U"12ab\u0663"),
              (std::vector<MolvaneG2P::Run>{{true, U"12"}, {false, U"ab"}, {true, U"\u0663"}}));
    EXPECT_EQ(MolvaneG2P::strip(U"--a-b.", U"-."), U"a-b");
    EXPECT_EQ(MolvaneG2P::prepare("\xE0\xA5\xA5x \xE0\xA5\xA4 5%", MolvaneLanguage::britishEnglish, ""),
              U"\u0965 x \u0964 5 ");
}

}  // namespace
}  // namespace aurelon
