#include <gtest/gtest.h>

#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"
#include "testing/vesktts/G2pResourceFiles.h"

namespace aurelon {
namespace {

using testing::vesktts::AuxTables;
using testing::vesktts::LexiconRow;
using Parts = std::vector<std::string>;

VeskTtsG2p converter(const std::vector<LexiconRow>& rows, const AuxTables& aux = {}) {
    const testing::vesktts::G2pResourceFolder folder(rows, aux);
    return VeskTtsG2p(folder.lexiconFile(), folder.auxFile());
}

const std::vector<LexiconRow> kRows{
    {"dog", "dˈɔɡ"},    {"don't", "dˈoʊnt"},   {"Reading", "ɹˈɛdɪŋ"},  {"reading", "ɹˈiːdɪŋ"},
    {"phone", "fˈoʊn"}, {"parser", "pˈɑːɹsɚ"}, {"donald", "dˈɑːnəld"}, {"cat", "kˈæt"},
};

TEST(VeskTtsG2pWordsTest, LookupTriesTheExactFormThenTheLowerCaseOne) {
    const VeskTtsG2p g2p = converter(kRows);
    EXPECT_EQ(g2p.lookup("Don’t")->mid, "dˈoʊnt");  // curly apostrophe, capital: the row "don't"
    EXPECT_EQ(g2p.lookup("Reading")->mid, "ɹˈɛdɪŋ");
    EXPECT_EQ(g2p.lookup("reading")->mid, "ɹˈiːdɪŋ");
    EXPECT_EQ(g2p.lookup("READING")->mid, "ɹˈiːdɪŋ");
    EXPECT_EQ(g2p.lookup("dogs"), std::nullopt);
}

TEST(VeskTtsG2pWordsTest, PronouncesWordsTheLexiconLacks) {
    const VeskTtsG2p g2p = converter(kRows);
    const std::pair<const char*, const char*> cases[] = {
        // Possessives and plurals of lexicon words.
        {"dog's", "dˈɔɡz"},
        {"dogs'", "dˈɔɡz"},
        {"dogs", "dˈɔɡz"},
        {"Dog’s", "dˈɔɡz"},
        {"cats", "kˈæts"},
        // Capitals are read out: secondary stress on every letter but the last.
        {"ABC", "ˌeɪbˌiːsˈiː"},
        // Camel-case parts: a single letter by its name, known parts from the lexicon, others spelled.
        {"iPhone", "ˈaɪ fˈoʊn"},
        {"XMLParser", "ˌɛksˌɛmˈɛl pˈɑːɹsɚ"},
        {"McDonald", "ˌɛmsˈiː dˈɑːnəld"},
        {"abc123", "ˌeɪbˌiːsˈiː   "},
        // Capitals with an apostrophe are cut into parts instead of being read out whole.
        {"CAT'X", "sˌiːˈeɪ tˈiː ˈɛks"},
        // A word no rule divides is spelled; digits have no letters.
        {"blorp", "bˌiːˌɛlˌoʊˌɑːɹpˈiː"},
        {"Blorp", "bˌiːˌɛlˌoʊˌɑːɹpˈiː"},
        {"42", ""},
        {"", ""},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(g2p.oovPron(word), expected) << word;
}

TEST(VeskTtsG2pWordsTest, LetterNamesAreRestressedBeforeTheirFirstVowel) {
    AuxTables aux;
    aux.letters = {{"a", "eɪˈ"}, {"t", "tiːˌ"}, {"h", "ˈeɪtʃ"}, {"x", "ks"}};
    const VeskTtsG2p g2p = converter({}, aux);
    EXPECT_EQ(VeskTtsG2p::letterNameWithStress("eɪˈ", "ˈ"), "ˈeɪ");
    EXPECT_EQ(VeskTtsG2p::letterNameWithStress("tiːˌ", "ˈ"), "tˈiː");
    EXPECT_EQ(VeskTtsG2p::letterNameWithStress("ks", "ˌ"), "ˌks");  // no vowel: the mark goes first
    EXPECT_EQ(VeskTtsG2p::letterNameWithStress("", "ˈ"), "ˈ");
    EXPECT_EQ(g2p.spellLetters("tat"), "tˌiːˌeɪtˈiː");
    // A letter without a name contributes only its mark; what is not a letter is dropped.
    EXPECT_EQ(g2p.spellLetters("aq"), "ˌeɪˈ");
    EXPECT_EQ(g2p.spellLetters("h-1'x"), "ˌeɪtʃˈks");
    EXPECT_EQ(g2p.spellLetters("123"), "");
}

TEST(VeskTtsG2pWordsTest, PluralEndingFollowsTheLastPhone) {
    const std::pair<const char*, const char*> cases[] = {
        {"bˈʌs", "bˈʌsɪz"},
        {"ɡəɹˈɑʒ", "ɡəɹˈɑʒɪz"},
        {"bˈʌz", "bˈʌzɪz"},
        {"wˈɪʃ", "wˈɪʃɪz"},
        {"kˈæt", "kˈæts"},
        {"klˈɪf", "klˈɪfs"},
        {"mˈʌθ", "mˈʌθs"},
        {"dˈɔɡ", "dˈɔɡz"},
        {"kˈɑːɹ", "kˈɑːɹz"},
        {"sˈoʊfə", "sˈoʊfəz"},
        {"", ""},
        // A phone with a combining mark is not the bare phone.
        {"bˈʌs̪", "bˈʌs̪z"},
    };
    for (const auto& [pron, expected] : cases) EXPECT_EQ(VeskTtsG2p::suffixS(pron), expected) << pron;
}

TEST(VeskTtsG2pWordsTest, CamelPartsCutAtCaseChanges) {
    const std::pair<const char*, Parts> cases[] = {
        {"iPhone", {"i", "Phone"}},
        {"XMLParser", {"XML", "Parser"}},
        {"McDonald", {"Mc", "Donald"}},
        {"abc123", {"abc", "1", "2", "3"}},
        {"blorp", {"blorp"}},
        {"Blorp", {"Blorp"}},
        {"NASA", {"NASA"}},
        {"DON'T", {"DO", "N'", "T"}},
        {"O'Neil", {"O'", "Neil"}},
        {"", {}},
    };
    for (const auto& [word, parts] : cases) EXPECT_EQ(VeskTtsG2p::camelParts(word), parts) << word;
}

TEST(VeskTtsG2pWordsTest, FirstPhoneSkipsStressMarks) {
    EXPECT_EQ(VeskTtsG2p::firstPhone("ˈæt"), "æ");
    EXPECT_EQ(VeskTtsG2p::firstPhone("ˌˈɹɛd"), "ɹ");
    EXPECT_EQ(VeskTtsG2p::firstPhone("ə̃n"), "ə̃");
    // A combining mark after an ASCII letter belongs to its character: the nasal "ã" is no plain "a".
    EXPECT_EQ(VeskTtsG2p::firstPhone("a\u0303n"), "a\u0303");
    EXPECT_EQ(VeskTtsG2p::firstPhone("ˈi\u0303"), "i\u0303");
    EXPECT_EQ(VeskTtsG2p::firstPhone("n\u0329t"), "n\u0329");
    EXPECT_EQ(VeskTtsG2p::firstPhone("ˈˌ"), std::nullopt);
    EXPECT_EQ(VeskTtsG2p::firstPhone(""), std::nullopt);
}

}  // namespace
}  // namespace aurelon
