/*
 * Tests the dictionary reader at two levels. The plain tests pass hand-made byte strings to the
 * static checks and compare exact messages, with sizes chosen so that a particular check decides
 * the result. The fixture tests write a complete sample folder, change its contents or overwrite
 * single files, and then read it through a real dictionary. Exact messages matter because they
 * also show which check, or which file, was reached first.
 */
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseMecabDictionary.h"

#include <gtest/gtest.h>

#include <system_error>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/MecabDictionaryWriter.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tk = testing::kokoro;
using Dictionary = JapaneseMecabDictionary;

// The span borrows the string. Passing a temporary works here because it lives until the end of
// the full expression that runs the check.
std::span<const std::uint8_t> span(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// A lexicon header with the given sizes and that many bytes of zeros behind it.
std::string lexiconBytes(std::uint32_t d, std::uint32_t t, std::uint32_t f, std::size_t size) {
    std::string bytes(size, '\0');
    // There is no room for the header fields below, so a short string is returned as plain zeros.
    if (size < 72) return bytes;
    tk::patchU32(bytes, 4, 102);
    // Ten entries and five contexts on each side are merely nonzero values that satisfy the header
    // check; the entry count is not compared with the number of token records.
    tk::patchU32(bytes, 12, 10);
    tk::patchU32(bytes, 16, 5);
    tk::patchU32(bytes, 20, 5);
    tk::patchU32(bytes, 24, d);
    tk::patchU32(bytes, 28, t);
    tk::patchU32(bytes, 32, f);
    return bytes;
}

// The message of the check's error, or "" when it passed.
template <class Check>
std::string failure(Check&& check) {
    // An error of another type is not caught here and fails the test by itself.
    try {
        check();
        return "";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::modelNotLoaded);
        return error.text();
    }
}

TEST(JapaneseMecabDictionaryTest, LexiconChecksComeInOrderWithExactMessages) {
    const std::string example = lexiconBytes(1600, 3200, 500, 5372);
    // The length of 5000 is wrong as well, so the version message proves that the version is
    // checked before the total.
    std::string version101 = lexiconBytes(1600, 3200, 500, 5000);
    tk::patchU32(version101, 4, 101);
    std::string noEntries = example;
    tk::patchU32(noEntries, 12, 0);
    std::string noLeftContexts = example;
    tk::patchU32(noLeftContexts, 16, 0);
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    // The misaligned cases have file lengths that match their headers, for example 72 + 12 + 3200
    // + 500 = 3784, so only the alignment test can refuse them. In the overflow case the true sum
    // is 2^33 + 88, which 32-bit arithmetic would reduce to 88, exactly the file's length.
    const Case cases[] = {
        {"the worked example", example, ""},
        {"a byte more", lexiconBytes(1600, 3200, 500, 5373), "MeCab dictionary sys.dic is 5373 bytes, header implies 5372"},
        {"a byte less", lexiconBytes(1600, 3200, 500, 5371), "MeCab dictionary sys.dic is 5371 bytes, header implies 5372"},
        {"version first", version101, "MeCab dictionary sys.dic has version 101, expected 102"},
        {"71 bytes", std::string(71, '\x66'), "MeCab dictionary sys.dic is truncated"},
        {"D not a multiple of 8", lexiconBytes(12, 3200, 500, 3784), "MeCab dictionary sys.dic has an empty section"},
        {"T not a multiple of 16", lexiconBytes(1600, 3208, 500, 5380), "MeCab dictionary sys.dic has an empty section"},
        {"no entries", noEntries, "MeCab dictionary sys.dic has an empty section"},
        {"no left contexts", noLeftContexts, "MeCab dictionary sys.dic has an empty section"},
        {"no features", lexiconBytes(1600, 3200, 0, 4872), "MeCab dictionary sys.dic has an empty section"},
        // Sizes whose sum overflows 32 bits must not wrap round to the file length.
        {"sizes past 4 GB", lexiconBytes(0xFFFFFFF8, 0xFFFFFFF0, 0x28, 88),
         "MeCab dictionary sys.dic is 88 bytes, header implies 8589934680"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure([&] { Dictionary::validateLexicon(span(c.bytes), "sys.dic"); }), c.message);
    }

    // The example loads, and its all-zero trie answers nothing.
    testing::TemporaryDirectory tmp;
    const Dictionary::Lexicon lexicon(tmp.write("sys.dic", example));
    // 3200 bytes of 16-byte records make 200 tokens, although the header's entry field says 10:
    // the count is derived from the section size.
    EXPECT_EQ(lexicon.tokenCount(), 200u);
    EXPECT_EQ(lexicon.leftSize(), 5);
    // The first byte of the text is 0xE3, or 227, so the walk would move to unit 0 + 227 + 1 =
    // 228. The trie has only 1600 / 8 = 200 units, and the search ends there.
    EXPECT_TRUE(lexicon.entries("がっこう", 0).empty());
    // The feature section starts with a NUL, so the text at offset 0 is empty.
    EXPECT_EQ(lexicon.feature(0), (Dictionary::Feature{}));
    EXPECT_EQ(failure([&] { Dictionary::Lexicon damaged(tmp.write("unk.dic", version101)); }),
              "MeCab dictionary unk.dic has version 101, expected 102");
}

TEST(JapaneseMecabDictionaryTest, CategoryAndMatrixFilesMustHaveTheSizesTheirCountsImply) {
    std::string eleven(262'496, '\0');
    tk::patchU32(eleven, 0, 11);
    // This is 4 + 4 * 65535, exactly the size that a count of zero implies. Only the separate test
    // for zero categories can reject it.
    std::string none(262'144, '\0');
    std::string matrix(3'463'716, '\0');
    tk::patchU16(matrix, 0, 1316);
    tk::patchU16(matrix, 2, 1316);
    // Likewise, a matrix of 3 by 0 implies just the four header bytes, so the size agrees and the
    // zero dimension is what fails.
    std::string noRight = std::string(4, '\0');
    tk::patchU16(noRight, 0, 3);
    EXPECT_EQ(failure([&] { Dictionary::validateCharCategories(span(eleven)); }), "");
    EXPECT_EQ(failure([&] { Dictionary::validateCharCategories(span(eleven.substr(0, eleven.size() - 1))); }),
              "MeCab char.bin is 262495 bytes with 11 categories");
    EXPECT_EQ(failure([&] { Dictionary::validateCharCategories(span(none)); }),
              "MeCab char.bin is 262144 bytes with 0 categories");
    // The length is passed explicitly because the literal contains NULs, at which the string would
    // otherwise end.
    EXPECT_EQ(failure([&] { Dictionary::validateCharCategories(span(std::string("\x0B\0\0", 3))); }), "MeCab char.bin is truncated");
    EXPECT_EQ(failure([&] { Dictionary::validateConnectionMatrix(span(matrix)); }), "");
    EXPECT_EQ(failure([&] { Dictionary::validateConnectionMatrix(span(matrix + "x")); }),
              "MeCab matrix.bin is 3463717 bytes for 1316×1316 contexts");
    EXPECT_EQ(failure([&] { Dictionary::validateConnectionMatrix(span(noRight)); }),
              "MeCab matrix.bin is 4 bytes for 3×0 contexts");
    EXPECT_EQ(failure([&] { Dictionary::validateConnectionMatrix(span(std::string("\x01\0\x01", 3))); }),
              "MeCab matrix.bin is truncated");
}

class JapaneseMecabDictionaryFilesTest : public ::testing::Test {
protected:
    // Tests change contents first and then call this, since later changes to the member do not
    // reach the folder.
    fs::path write(const tk::MecabDictionaryContents& contents) {
        tk::writeMecabDictionary(tmp.path(), contents);
        return tmp.path();
    }
    void overwrite(const std::string& name, const std::string& bytes) { tmp.write(name, bytes); }

    testing::TemporaryDirectory tmp;
    tk::MecabDictionaryContents contents = tk::sampleJapaneseDictionary();
};

TEST_F(JapaneseMecabDictionaryFilesTest, AssetsAreCheckedByNameAndTheFirstBadFileStopsConstruction) {
    const fs::path folder = write(contents);
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"})
        EXPECT_NO_THROW(Dictionary::validateAsset(name, folder / name)) << name;

    overwrite("ja_words.txt", "");
    EXPECT_EQ(failure([&] { Dictionary::validateAsset("ja_words.txt", folder / "ja_words.txt"); }),
              "Japanese G2P asset ja_words.txt is empty");
    // The intact bytes are kept so that the file can be restored once its truncated form has been
    // tested.
    const std::string unk = tk::mecabLexicon(contents.unknown, 5, 5);
    overwrite("unk.dic", unk.substr(0, 40));
    // Two files are now bad. Construction must still name unk.dic, which is read before
    // matrix.bin; the matrix error appears only after unk.dic is restored.
    overwrite("matrix.bin", "");
    EXPECT_EQ(failure([&] { Dictionary::validateAsset("unk.dic", folder / "unk.dic"); }),
              "MeCab dictionary unk.dic is truncated");
    EXPECT_EQ(failure([&] { Dictionary d(folder); }), "MeCab dictionary unk.dic is truncated");
    overwrite("unk.dic", unk);
    EXPECT_EQ(failure([&] { Dictionary d(folder); }), "MeCab matrix.bin is truncated");

    overwrite("matrix.bin", tk::mecabMatrix(5, 5, {}));
    // Each file is valid by itself here, so only the final comparison of the context counts can
    // fail.
    overwrite("unk.dic", tk::mecabLexicon(contents.unknown, 4, 5));
    EXPECT_EQ(failure([&] { Dictionary d(folder); }), "MeCab dictionary contexts 4×5 do not match matrix.bin 5×5");
    // Both lexicons now disagree with the matrix, and the message has to describe sys.dic because
    // it is compared first.
    overwrite("sys.dic", tk::mecabLexicon(contents.words, 5, 6));
    EXPECT_EQ(failure([&] { Dictionary d(folder); }), "MeCab dictionary contexts 5×6 do not match matrix.bin 5×5");

    fs::remove(folder / "sys.dic");
    // A missing file is a read error, so it arrives as std::system_error and not as the
    // KokoroAneError used for failed checks.
    EXPECT_THROW(Dictionary d(folder), std::system_error);
}

TEST_F(JapaneseMecabDictionaryFilesTest, CategoryRecordsAndNamesReadAsStored) {
    contents.categories.push_back(std::string(32, 'N'));  // fills its slot: no NUL
    contents.categories.push_back("名前\xFF");
    // Gives U+0000 a record that differs from the others checked below, so that a fallback to it
    // can be recognised. Its numbers also differ from field to field, which would expose a wrong
    // shift or mask.
    contents.ranges.push_back({0x00, 0x00, tk::charRecord(0x2A5A5, 200, 9, true, false)});
    const Dictionary dictionary(write(contents));
    // The sample's 11 categories plus the two added above; the new ones therefore sit at indexes
    // 11 and 12.
    ASSERT_EQ(dictionary.categoryNames().size(), 13u);
    EXPECT_EQ(dictionary.categoryNames()[7], "KATAKANA");
    EXPECT_EQ(dictionary.categoryNames()[11], std::string(32, 'N'));
    EXPECT_EQ(dictionary.categoryNames()[12], "名前\uFFFD");

    const Dictionary::CharInfo nul{0x2A5A5, 200, 9, true, false};
    EXPECT_EQ(dictionary.charInfo(U'ア'), (Dictionary::CharInfo{1u << 7, 7, 2, true, true}));
    EXPECT_EQ(dictionary.charInfo(U'漢'), (Dictionary::CharInfo{1u << 2, 2, 0, false, false}));
    // U+FFFE is the last code point with a record of its own, and U+FFFF in the loop below is the
    // first that falls back.
    EXPECT_EQ(dictionary.charInfo(U'\uFFFE'), (Dictionary::CharInfo{1u << 0, 0, 0, true, false}));
    for (const char32_t c : {U'\0', U'\uFFFF', U'😀', U'\U00020000', U'\U0010FFFF'})
        EXPECT_EQ(dictionary.charInfo(c), nul) << static_cast<std::uint32_t>(c);
}

TEST_F(JapaneseMecabDictionaryFilesTest, FeatureColumnsAndOffsets) {
    // The rows cover an ignored fourth column, "*" placeholders, missing columns, a trailing comma
    // and leading empty columns.
    contents.words = {{"a", 1, 1, 0, "名詞,ガッコウ,がっこう,extra"},
                  {"b", 1, 1, 0, "名詞,*,*"},
                  {"c", 1, 1, 0, "記号"},
                  {"d", 1, 1, 0, "tag,pron,"},
                  {"e", 1, 1, 0, ",,カナ"}};
    const Dictionary dictionary(write(contents));
    const auto featureOf = [&](const char* key) {
        const auto entries = dictionary.system().entriesForExactKey(key);
        EXPECT_EQ(entries.size(), 1u) << key;
        // EXPECT_EQ does not stop the test, so an empty result must not be indexed. The question
        // marks match none of the expected features.
        return entries.empty() ? Dictionary::Feature{"?", "?", "?"} : dictionary.system().feature(entries[0].featureOffset);
    };
    EXPECT_EQ(featureOf("a"), (Dictionary::Feature{"名詞", "ガッコウ", "がっこう"}));
    EXPECT_EQ(featureOf("b"), (Dictionary::Feature{"名詞", "", ""}));
    EXPECT_EQ(featureOf("c"), (Dictionary::Feature{"記号", "", ""}));
    EXPECT_EQ(featureOf("d"), (Dictionary::Feature{"tag", "pron", ""}));
    EXPECT_EQ(featureOf("e"), (Dictionary::Feature{"", "", "カナ"}));
    // An offset beyond the section gives an empty feature instead of an error.
    EXPECT_EQ(dictionary.system().feature(1'000'000), (Dictionary::Feature{}));
    // An offset inside the last string reads its tail up to the section's end.
    const std::uint32_t last = dictionary.system().entriesForExactKey("e")[0].featureOffset;
    // Skipping two bytes passes both commas of ",,カナ", so the reading becomes the first column.
    EXPECT_EQ(dictionary.system().feature(last + 2), (Dictionary::Feature{"カナ", "", ""}));
}

TEST_F(JapaneseMecabDictionaryFilesTest, PrefixSearchesWalkTheTrieShortestFirst) {
    // Keys are listed out of length order and one occurs twice, so the order expected below must
    // come from the trie walk and the record order.
    contents.words = {{"が", 1, 2, -5, "a,ガ,が"},
                  {"がっこう", 1, 1, 100, "b,ガッコウ,がっこう"},
                  {"がっこう", 3, 3, 120, "c,ガッコウ,がっこう"},
                  {"がっ", 2, 2, 7, "d,,"},
                  {"ん", 4, 4, 1, "e,,"}};
    const Dictionary dictionary(write(contents));
    // The leading "x" makes the search start at offset 1, and the match lengths must count from
    // there rather than from the start of the string.
    const std::string text = "xがっこうへ";
    const auto matches = dictionary.system().commonPrefixSearch(text, 1);
    ASSERT_EQ(matches.size(), 3u);
    // Each kana takes three bytes in UTF-8, so keys of one, two and four kana have lengths 3, 6
    // and 12.
    EXPECT_EQ(matches[0].length, 3u);
    EXPECT_EQ(matches[1].length, 6u);
    EXPECT_EQ(matches[2].length, 12u);
    const auto entries = dictionary.system().entries(text, 1);
    // Three keys give four entries because "がっこう" has two token records.
    ASSERT_EQ(entries.size(), 4u);
    // The feature offset is compared with itself, so these lines check only the other fields; the
    // tag check below follows one offset to its text.
    EXPECT_EQ(entries[0], (Dictionary::Entry{3, 1, 2, -5, entries[0].featureOffset}));
    EXPECT_EQ(entries[1], (Dictionary::Entry{6, 2, 2, 7, entries[1].featureOffset}));
    EXPECT_EQ(entries[2], (Dictionary::Entry{12, 1, 1, 100, entries[2].featureOffset}));
    EXPECT_EQ(entries[3], (Dictionary::Entry{12, 3, 3, 120, entries[3].featureOffset}));
    EXPECT_EQ(dictionary.system().feature(entries[3].featureOffset).tag, "c");
    EXPECT_TRUE(dictionary.system().entries(text, 0).empty());
    // A start at the very end leaves no bytes to match and must give an empty result.
    EXPECT_TRUE(dictionary.system().entries(text, text.size()).empty());
    // The walk does pass "が" and "がっ", but their lengths of 3 and 6 differ from the key's 9, so
    // both are dropped.
    EXPECT_TRUE(dictionary.system().entriesForExactKey("がっこ").empty());
    EXPECT_EQ(dictionary.system().entriesForExactKey("がっこう").size(), 2u);

    // Category keys where one is a prefix of another: only the exact one answers.
    const auto numeric = dictionary.unknown().entriesForExactKey("KANJINUMERIC");
    ASSERT_EQ(numeric.size(), 1u);
    EXPECT_EQ(numeric[0].byteLength, 12);
    EXPECT_EQ(dictionary.unknown().commonPrefixSearch("KANJINUMERIC", 0).size(), 2u);
}

TEST_F(JapaneseMecabDictionaryFilesTest, RecordCountsPastTheTokenSectionAreCutShort) {
    contents.words = {{"a", 1, 1, 0, "x,,"}, {"z", 2, 2, 9, "y,,"}};
    write(contents);
    std::string sys = tk::mecabLexicon(contents.words, 5, 5);
    // "z" holds the last record (index 1, one record); make it claim three.
    const std::int32_t stored = -static_cast<std::int32_t>((1u << 8) | 1u) - 1;
    // Index 1 with count 1 packs to 257 and is stored as -258; with count 3 it packs to 259 and is
    // stored as -260.
    const std::int32_t claimed = -static_cast<std::int32_t>((1u << 8) | 3u) - 1;
    // Only the two low bytes of the trie size are read, which is enough while the section stays
    // below 64 KiB. The casts stop a signed char from spreading its sign bit.
    const std::uint32_t d = static_cast<std::uint8_t>(sys[24]) | static_cast<std::uint8_t>(sys[25]) << 8;
    bool patched = false;
    // Trie units begin after the 72-byte header, 8 bytes apart, each with its base in the first
    // four bytes, low byte first.
    for (std::size_t unit = 72; unit < 72 + d; unit += 8) {
        std::uint32_t base = 0;
        for (int i = 3; i >= 0; --i) base = base << 8 | static_cast<std::uint8_t>(sys[unit + i]);
        if (static_cast<std::int32_t>(base) == stored) {
            tk::patchU32(sys, unit, static_cast<std::uint32_t>(claimed));
            patched = true;
        }
    }
    // Without a patched unit the file would be intact and the checks below would pass without
    // testing anything.
    ASSERT_TRUE(patched);
    overwrite("sys.dic", sys);
    const Dictionary dictionary(tmp.path());
    const auto entries = dictionary.system().entriesForExactKey("z");
    // The key now claims records 1, 2 and 3, but the section holds only 0 and 1, so record 1 alone
    // is returned.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].cost, 9);
}

}  // namespace
}  // namespace aurelon
