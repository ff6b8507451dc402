/*
 * Checks which table keys a number is split into for French, Spanish and Hindi, and the sound
 * changes applied between the words. Expected readings are mostly built from the fixture's
 * invented words through `w` and `u`, so they test the choice and order of keys and not real
 * pronunciation. The last test uses literal phonemes instead, because softening depends on the
 * actual first and last sounds.
 */
#include "aurelon/tts/molvane/g2p/MolvaneG2PNumbers.h"

#include <gtest/gtest.h>

#include "testing/molvane/MolvaneG2PFiles.h"

namespace aurelon {
namespace {

namespace tm = testing::molvane;
using Words = std::vector<std::string>;

// Builds a fresh table in the map type the functions take, so a test may alter its copy, as the
// one on missing keys does.
MolvaneG2PNumbers::Table table(const std::string& code) {
    MolvaneG2PNumbers::Table out;
    const tm::Tables tables = tm::defaultTables();
    for (const auto& [key, value] : tables.numbers.at(code)) out.emplace(key, value);
    return out;
}

// The invented word of `key`, and the same without its stress mark.
std::string w(const std::string& code, const std::string& key) {
    return tm::numberWord(code, key);
}
// Expected form of a French word that is not the last. It relies on `unstress` itself, which the
// last test checks against literal text.
std::string u(const std::string& code, const std::string& key) {
    return MolvaneG2PNumbers::unstress(w(code, key));
}

// Carries no stress mark, so it looks the same at the top level and below it.
const std::string kUn = "\xC5\x93\xCC\x83";  // œ̃

TEST(MolvaneG2PNumbersTest, FrenchReadsScalesAndUnstressesAllButTheLastWord) {
    const auto fr = table("fr");
    struct Case {
        std::uint64_t n;
        Words words;
    };
    // The single words 0, 100, 80 and 21 show that a lone word keeps its stress. In 999'999 the
    // count 999 gives "900" and "99" on both sides of "thousand", and only the final "99" stays
    // stressed.
    const Case cases[] = {
        {1000, {w("fr", "thousand")}},
        {2000, {u("fr", "2"), w("fr", "thousand")}},
        {1'000'000, {kUn, w("fr", "million")}},
        {200'000'000, {u("fr", "200"), w("fr", "millions")}},
        {3'000'000'000, {u("fr", "3"), w("fr", "milliards")}},
        {1'000'000'001, {kUn, u("fr", "milliard"), w("fr", "1")}},
        {0, {w("fr", "0")}},
        {100, {w("fr", "100")}},
        {80, {w("fr", "80")}},
        {21, {w("fr", "21")}},
        {1021, {u("fr", "thousand"), w("fr", "21")}},
        {999'999, {u("fr", "900"), u("fr", "99"), u("fr", "thousand"), u("fr", "900"), w("fr", "99")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(MolvaneG2PNumbers::french(c.n, fr, true), c.words);
    }
    // Below the top level nothing is unstressed.
    EXPECT_EQ(MolvaneG2PNumbers::french(1021, fr, false), (Words{w("fr", "thousand"), w("fr", "21")}));
    // `read` calls `french` at the top level, so the joined text has the unstressed "2".
    EXPECT_EQ(MolvaneG2PNumbers::read(2000, MolvaneLanguage::french, fr, "#"),
              u("fr", "2") + " " + w("fr", "thousand"));
}

TEST(MolvaneG2PNumbersTest, SpanishReadsHundredsThousandsAndMillions) {
    const auto es = table("es");
    struct Case {
        std::uint64_t n;
        Words words;
    };
    // The fixture's word for 21 ends in a one-byte "o", so cutting one byte gives the form
    // expected before "thousand".
    const std::string e21 = w("es", "21");
    // 21'000 and 101'000 lose the "o" of their count while 11'000 keeps its word. The literal for
    // 101'000 is split in two because a hex escape takes in all hex digits that follow, and "e1"
    // would be read as part of it.
    const Case cases[] = {
        {100, {w("es", "100")}},
        {101, {w("es", "100+"), w("es", "1")}},
        {0, {w("es", "0")}},
        {1000, {w("es", "thousand")}},
        {21'000, {e21.substr(0, e21.size() - 1), w("es", "thousand")}},
        {11'000, {w("es", "11"), w("es", "thousand")}},
        {101'000,
         {w("es", "100+"),
          "\xCB\x88"
          "e1",
          w("es", "thousand")}},
        {1'500'000, {w("es", "mill\xC3\xB3n"), w("es", "500"), w("es", "thousand")}},
        {21'000'000, {e21, w("es", "millones")}},  // never shortened before "millones"
        {2'000'100, {w("es", "2"), w("es", "millones"), w("es", "100")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(MolvaneG2PNumbers::spanish(c.n, es), c.words);
    }
}

TEST(MolvaneG2PNumbersTest, HindiReadsCroreLakhAndThousand) {
    const auto hi = table("hi");
    // 150'000 is one lakh with 50'000 left, which reads as 50 thousand.
    EXPECT_EQ(MolvaneG2PNumbers::hindi(150'000, hi),
              (Words{w("hi", "1"), w("hi", "lakh"), w("hi", "50"), w("hi", "thousand")}));
    EXPECT_EQ(MolvaneG2PNumbers::hindi(99, hi), Words{w("hi", "99")});
    EXPECT_EQ(MolvaneG2PNumbers::hindi(100, hi), Words{w("hi", "100")});
    // A count above 99: dividing by 10'000'000 gives 100, which becomes the single word "100"
    // before "crore".
    EXPECT_EQ(MolvaneG2PNumbers::hindi(1'000'000'000, hi), (Words{w("hi", "100"), w("hi", "crore")}));
    // Goes through all units: 1 crore leaves 2'345'678, 23 lakh leaves 45'678, 45 thousand leaves
    // 678, which splits into "600" and "78".
    EXPECT_EQ(MolvaneG2PNumbers::hindi(12'345'678, hi),
              (Words{w("hi", "1"), w("hi", "crore"), w("hi", "23"), w("hi", "lakh"), w("hi", "45"),
                     w("hi", "thousand"), w("hi", "600"), w("hi", "78")}));
    EXPECT_EQ(MolvaneG2PNumbers::read(150'000, MolvaneLanguage::hindi, hi, "#"),
              w("hi", "1") + " " + w("hi", "lakh") + " " + w("hi", "50") + " " + w("hi", "thousand"));
}

TEST(MolvaneG2PNumbersTest, MissingKeysReadAsEmptyWordsAndEnglishReadsNothing) {
    auto fr = table("fr");
    fr.erase("thousand");
    // The empty word for "thousand" is still the last one, so "5" loses its stress and the text
    // ends in a space.
    EXPECT_EQ(MolvaneG2PNumbers::read(5000, MolvaneLanguage::french, fr, "#"), u("fr", "5") + " ");
    // Here the empty word stands in the middle, which leaves two spaces in a row.
    EXPECT_EQ(MolvaneG2PNumbers::read(5021, MolvaneLanguage::french, fr, "#"),
              u("fr", "5") + "  " + w("fr", "21"));
    // English returns before the table is consulted, so it makes no difference that a French one
    // is passed.
    EXPECT_EQ(MolvaneG2PNumbers::read(7, MolvaneLanguage::americanEnglish, fr, "#"), "");
    EXPECT_EQ(MolvaneG2PNumbers::read(7, MolvaneLanguage::britishEnglish, table("es"), "#"), "");
}

TEST(MolvaneG2PNumbersTest, SpanishConsonantsSoftenAfterVowelsButNotAfterPausesOrNasals) {
    struct Case {
        std::string word;
        std::string before;
        std::string result;
    };
    // Covers stressed and unstressed openings, the blocking contexts "#", a nasal and nothing, and
    // "l", which holds back "d" but not "b". The last three rows come back unchanged: "t" is not a
    // softening consonant, and the other two have no letter at all.
    const Case cases[] = {
        {"\xCB\x88"
         "dos",
         "n",
         "\xCB\x88"
         "dos"},
        {"\xCB\x88"
         "dos",
         "#",
         "\xCB\x88"
         "dos"},
        {"\xCB\x88"
         "dos",
         "",
         "\xCB\x88"
         "dos"},
        {"\xCB\x88"
         "dos",
         "a", "\xCB\x88\xC3\xB0os"},  // ˈðos
        {"\xCB\x88"
         "dos",
         "l",
         "\xCB\x88"
         "dos"},
        {"\xC9\xA1"
         "ato",
         "s",
         "\xC9\xA3"
         "ato"},  // ɡ → ɣ after s
        {"\xC9\xA1"
         "ato",
         "\xC5\x8B",
         "\xC9\xA1"
         "ato"},  // after ŋ
        {"\xCB\x8C"
         "bi",
         "e", "\xCB\x8C\xCE\xB2i"},  // ˌβi
        {"bi", "m", "bi"},
        {"bi", "l", "\xCE\xB2i"},
        {"\xCB\x88tres", "a", "\xCB\x88tres"},
        {"\xCB\x88\xCB\x8C", "a", "\xCB\x88\xCB\x8C"},
        {"", "a", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word + " after " + c.before);
        EXPECT_EQ(MolvaneG2PNumbers::soften(c.word, c.before), c.result);
    }
    // Both marks go wherever they stand, while the two-byte "ð" is copied whole.
    EXPECT_EQ(MolvaneG2PNumbers::unstress("\xCB\x88"
                                          "a\xCB\x8C"
                                          "b\xC3\xB0"),
              "ab\xC3\xB0");

    // Each word softens after the last scalar of the word before it.
    MolvaneG2PNumbers::Table es;
    // Filled by hand, since a count that begins with "d" is needed to see the context pass from
    // one word to the next.
    es.emplace("2",
               "\xCB\x88"
               "dos");
    es.emplace("100", "\xCB\x88sien");
    es.emplace("200",
               "\xCB\x88"
               "doθientos");
    es.emplace("thousand", "\xCB\x88mil");
    // The vowel before the number softens the first word only; "m" is not among the consonants
    // that change.
    EXPECT_EQ(MolvaneG2PNumbers::read(2000, MolvaneLanguage::spanish, es, "a"),
              "\xCB\x88\xC3\xB0os \xCB\x88mil");
    EXPECT_EQ(MolvaneG2PNumbers::read(2000, MolvaneLanguage::spanish, es, "#"),
              "\xCB\x88"
              "dos \xCB\x88mil");
    // The count 202 gives "200" and "2". The first stays hard after the pause, and its final "s"
    // then softens the "d" of the second.
    EXPECT_EQ(MolvaneG2PNumbers::read(202'000, MolvaneLanguage::spanish, es, "#"),
              "\xCB\x88"
              "doθientos \xCB\x88\xC3\xB0os \xCB\x88mil");
}

}  // namespace
}  // namespace aurelon
