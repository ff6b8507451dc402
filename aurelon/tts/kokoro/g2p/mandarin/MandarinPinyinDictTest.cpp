/*
 * Checks the pinyin dictionary through its public interface: loading from files, parsing bytes in
 * memory and building maps from entries. The record helpers supply the bytes, and the failure
 * cases cut or corrupt them so that one chosen read fails. Tests of load() work in a temporary
 * folder of their own, while the others call the parse functions or constructors directly. The
 * sample dictionaries serve as both the input and the expected result.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinDict.h"

#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/MandarinAssetFiles.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;
using Strings = std::vector<std::string>;

// The part named by the LoadError a parse throws, "" when it does not throw.
template <typename Parse>
std::string failurePart(Parse parse) {
    // Only LoadError is caught here. Another exception type leaves the function and fails the
    // calling test, and a parse that succeeds returns "", which matches none of the expected part
    // names.
    try {
        parse();
    } catch (const MandarinPinyinDict::LoadError& error) {
        EXPECT_EQ(std::string(error.what()), "Mandarin G2P dict " + error.part() + " is truncated");
        return error.part();
    }
    return "";
}

TEST(MandarinPinyinDictTest, LoadsBothFilesFromTheirRecords) {
    testing::TemporaryDirectory folder;
    const auto [singlesPath, phrasesPath] = tk::writePinyinDictionaries(
        folder.path(), tk::singlesFile(tk::sampleSingles()), tk::phrasesFile(tk::samplePhrases()));
    const MandarinPinyinDict dict = MandarinPinyinDict::load(singlesPath, phrasesPath);

    // Comparing sizes works only while the samples hold each key once: a repeated key replaces its
    // earlier record, which would make the map smaller than the list.
    EXPECT_EQ(dict.singles().size(), tk::sampleSingles().size());
    EXPECT_EQ(dict.phrases().size(), tk::samplePhrases().size());
    for (const auto& [codePoint, readings] : tk::sampleSingles()) {
        SCOPED_TRACE(codePoint);
        const auto found = dict.singles().find(codePoint);
        // A miss ends the test here, so the dereferences below are not reached with an empty
        // optional.
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->toVector(), readings);
        EXPECT_EQ(found->front(), readings.front());
        // The index walks to the last reading, which needs each sample to have at least one; with
        // an empty list, size() - 1 would wrap around.
        EXPECT_EQ((*found)[readings.size() - 1], readings.back());
    }
    for (const auto& [key, readings] : tk::samplePhrases()) {
        SCOPED_TRACE(key);
        const auto found = dict.phrases().find(key);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->toVector(), readings);
    }
    EXPECT_FALSE(dict.singles().contains(0x5B57));
    // "中" begins the stored key "中华人民", so finding it would mean that a mere prefix had matched.
    EXPECT_FALSE(dict.phrases().contains("中"));
    EXPECT_FALSE(dict.phrases().contains("不在"));
    EXPECT_EQ(dict.maxPhraseCharCount(), 4);  // 中华人民 among two- and three-character keys
}

TEST(MandarinPinyinDictTest, EmptyFilesGiveEmptyMaps) {
    testing::TemporaryDirectory folder;
    const auto [singlesPath, phrasesPath] = tk::writePinyinDictionaries(folder.path(), "", "");
    const MandarinPinyinDict dict = MandarinPinyinDict::load(singlesPath, phrasesPath);
    EXPECT_TRUE(dict.singles().empty());
    EXPECT_TRUE(dict.phrases().empty());
    // Without any key the maximum stays at its floor of 1 rather than dropping to 0.
    EXPECT_EQ(dict.maxPhraseCharCount(), 1);
    EXPECT_FALSE(dict.singles().contains(0x4E2D));
    EXPECT_FALSE(dict.phrases().contains("中文"));
}

TEST(MandarinPinyinDictTest, MissingFileFailsWithTheFileSystemError) {
    testing::TemporaryDirectory folder;
    // Neither file is created, so the test does not tell which of the two paths raised the error.
    EXPECT_THROW(MandarinPinyinDict::load(folder / "pinyin_single.bin", folder / "pinyin_phrases.bin"),
                 std::system_error);
}

TEST(MandarinPinyinDictTest, CutAndCorruptFilesNameThePartThatFails) {
    // This record has 12 bytes: 4 for the code point, 1 for the count, 1 for the length and 6 for
    // "zhōng", where ō takes two. Cutting it to 4 therefore removes the count as well as the
    // reading.
    const std::string good = tk::singlesRecord(0x4E2D, {"zhōng"});
    // This record has 21 bytes: 2 for the key length, 6 for the key, 1 for the count, then 7 and 5
    // for the readings with their length bytes. A cut at 5 leaves half the key, at 8 it ends just
    // before the count, and at 9 just after it.
    const std::string phrase = tk::phrasesRecord("中文", {"zhōng", "wén"});
    struct Case {
        const char* name;
        bool singles;
        std::string bytes;
        std::string part;
    };
    // Cases that append to a whole record check that a bad tail fails the parse instead of
    // yielding the records before it. The "\x02\x00" tail needs its explicit length because the
    // zero byte would otherwise end the string. It holds a complete key length, yet the expected
    // part is "phrases" and not "phrases payload".
    const Case cases[] = {
        {"singles ends 3 bytes into a record", true, good + good.substr(0, 3), "singles"},
        {"singles head without readings", true, good.substr(0, 4), "singles"},
        {"singles count promises a reading", true, tk::singlesRecordPromising(0x4E2D, 2, {"zhōng"}),
         "singles pinyin"},
        {"singles reading length past the end", true, good.substr(0, good.size() - 1),
         "singles pinyin payload"},
        {"singles reading invalid utf8", true, tk::singlesRecord(0x4E2D, {"zh\xC3"}), "singles pinyin utf8"},
        {"phrases shorter than a head", false, phrase + std::string("\x02\x00", 2), "phrases"},
        {"phrases key past the end", false, phrase.substr(0, 5), "phrases payload"},
        {"phrases key without count", false, phrase.substr(0, 8), "phrases payload"},
        {"phrases key invalid utf8", false, tk::phrasesRecord("\xE4\xB8", {"zhōng"}), "phrases utf8"},
        {"phrases count promises a reading", false, phrase.substr(0, 9), "phrases pinyin"},
        {"phrases reading past the end", false, phrase.substr(0, phrase.size() - 1),
         "phrases pinyin payload"},
        {"phrases reading invalid utf8", false, tk::phrasesRecord("中文", {"\x80", "wén"}),
         "phrases pinyin utf8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.singles) {
            EXPECT_EQ(failurePart([&] { MandarinPinyinDict::parseSingles(c.bytes); }), c.part);
        } else {
            EXPECT_EQ(failurePart([&] { MandarinPinyinDict::parsePhrases(c.bytes); }), c.part);
        }
    }
}

TEST(MandarinPinyinDictTest, LaterRecordsWinAndEmptyReadingListsAreKept) {
    const auto singles =
        MandarinPinyinDict::parseSingles(tk::singlesRecord(0x884C, {"xíng"}) + tk::singlesRecord(0x4E00, {}) +
                                         tk::singlesRecord(0x884C, {"háng", "xíng"}));
    // Three records give two entries, since the second record for 0x884C replaces the first and
    // its list is not merged with the old one.
    EXPECT_EQ(singles.size(), 2u);
    EXPECT_EQ(singles.find(0x884C)->toVector(), (Strings{"háng", "xíng"}));
    // An entry with no readings is still present, so callers must check empty() before they use
    // front().
    ASSERT_TRUE(singles.contains(0x4E00));
    EXPECT_TRUE(singles.find(0x4E00)->empty());

    const auto phrases = MandarinPinyinDict::parsePhrases(tk::phrasesRecord("银行", {"yín", "xíng"}) +
                                                          tk::phrasesRecord("银行", {"yín", "háng"}));
    EXPECT_EQ(phrases.size(), 1u);
    EXPECT_EQ(phrases.find("银行")->toVector(), (Strings{"yín", "háng"}));
}

TEST(MandarinPinyinDictTest, CodePointsOutsideUnicodeAreKeptButNeverFoundByACharacter) {
    const auto singles = MandarinPinyinDict::parseSingles(tk::singlesRecord(0x110000, {"x"}) +
                                                          tk::singlesRecord(0xFFFFFFFF, {"y"}));
    EXPECT_EQ(singles.size(), 2u);
    EXPECT_EQ(singles.find(0xFFFFFFFF)->front(), "y");
    // 0x110000 is one past the last Unicode code point. Keeping only its low 20 bits would turn it
    // into 0x10000, so this miss shows that the stored value is not shortened that way.
    EXPECT_FALSE(singles.contains(0x10000));
}

TEST(MandarinPinyinDictTest, PhraseKeysCompareUnderCanonicalEquivalence) {
    // U+F900 is a compatibility ideograph that decomposes to U+8C48; a key written either way is
    // found by the other.
    const auto phrases = MandarinPinyinDict::parsePhrases(tk::phrasesRecord("\xEF\xA4\x80人", {"qǐ", "rén"}));
    // Only the U+F900 spelling is stored. Both lookups succeed only if the stored key and the
    // searched phrase are brought to the same form; converting just one side would lose at least
    // one of them.
    EXPECT_TRUE(phrases.contains("\xE8\xB1\x88人"));
    EXPECT_TRUE(phrases.contains("\xEF\xA4\x80人"));
}

TEST(MandarinPinyinDictTest, MaxPhraseCharCountCountsCharactersNotScalars) {
    // A base with a combining mark is one character.
    const MandarinPinyinDict dict(
        MandarinPinyinDict::PhraseMap({{"中文", {"a", "b"}}, {"e\xCC\x81\xCC\xA3x", {"c", "d"}}}),
        MandarinPinyinDict::SingleMap());
    // The second key has four scalars (e, two combining marks, x) but two characters, so counting
    // scalars would give 4 here.
    EXPECT_EQ(dict.maxPhraseCharCount(), 2);
    EXPECT_EQ(dict.phraseCharCounts(), std::vector<std::size_t>{2});
    const MandarinPinyinDict four(
        MandarinPinyinDict::PhraseMap(
            {{"中文", {"a", "b"}}, {"中华人民", {"a", "b", "c", "d"}}, {"人", {"r"}}, {"华人", {"h", "r"}}}),
        MandarinPinyinDict::SingleMap());
    EXPECT_EQ(four.maxPhraseCharCount(), 4);
    // The keys have 2, 4, 1 and 2 characters. The repeated 2 is listed once, and the 1 is left out
    // because the list starts at two characters.
    EXPECT_EQ(four.phraseCharCounts(), (std::vector<std::size_t>{4, 2}));
    EXPECT_TRUE(MandarinPinyinDict().phraseCharCounts().empty());
}

TEST(MandarinPinyinDictTest, CopiesShareTheirStorageAndStayValid) {
    std::optional<MandarinPinyinDict::Readings> readings;
    MandarinPinyinDict copy;
    {
        const MandarinPinyinDict dict(MandarinPinyinDict::PhraseMap(tk::samplePhrases()),
                                      MandarinPinyinDict::SingleMap(tk::sampleSingles()));
        // The source dictionary is destroyed at the closing brace, so the lookups below depend on
        // the copy keeping the shared storage alive.
        copy = dict;
    }
    readings = copy.phrases().find("大学生");
    ASSERT_TRUE(readings.has_value());
    EXPECT_EQ(readings->toVector(), (Strings{"dà", "xué", "shēng"}));
    std::size_t visited = 0;
    // Each entry with at least one reading adds 1, so the total matches only if forEach reaches
    // all the singles and none has an empty list.
    copy.singles().forEach([&](std::uint32_t, MandarinPinyinDict::Readings r) { visited += r.size() > 0; });
    EXPECT_EQ(visited, tk::sampleSingles().size());
}

}  // namespace
}  // namespace aurelon
