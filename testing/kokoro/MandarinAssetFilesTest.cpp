/*
 * Compares built records with byte strings spelled out by hand, then checks the size, key and
 * repeatability rules of the synthetic dictionaries.
 */
#include "testing/kokoro/MandarinAssetFiles.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace testing::kokoro {
namespace {

using namespace std::string_literals;

// The s suffix keeps the zero bytes inside the literals. Some literals are split because a hex
// escape would swallow a following a, b or c: "\x01" and "a" in one piece would read as 0x1A.
TEST(MandarinAssetFilesTest, RecordsHaveTheDocumentedByteLayout) {
    EXPECT_EQ(singlesRecord(0x4E2D, {"a", "bc"}),
              "\x2D\x4E\x00\x00\x02\x01"
              "a\x02"
              "bc"s);
    EXPECT_EQ(singlesRecord(0x4E00, {}), "\x00\x4E\x00\x00\x00"s);
    EXPECT_EQ(singlesRecordPromising(0x41, 3, {"x"}), "\x41\x00\x00\x00\x03\x01x"s);
    EXPECT_EQ(phrasesRecord("ab", {"c"}),
              "\x02\x00"
              "ab\x01\x01"
              "c"s);
    EXPECT_EQ(hmmStart({1.0f, 0.0f, -2.0f, 0.5f}),
              "\x00\x00\x80\x3F\x00\x00\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x3F"s);
    const std::string one = "\x00\x00\x80\x3F"s;
    // The highest Unicode code point needs the third byte, which the ideographs above leave at
    // zero.
    EXPECT_EQ(emitRecord(0x10FFFF, {1.0f, 1.0f, 1.0f, 1.0f}), "\xFF\xFF\x10\x00"s + one + one + one + one);
    EXPECT_EQ(hmmTrans(sampleTrans()).size(), 64u);
}

TEST(MandarinAssetFilesTest, SyntheticDictionariesHaveDistinctKeysOfTwoToFourCharacters) {
    // 500 characters allow 250,000 two-character keys, so 2000 distinct ones are found quickly.
    const PhraseReadings phrases = syntheticPhrases(2000, 500);
    ASSERT_EQ(phrases.size(), 2000u);
    std::set<std::string> keys;
    for (const auto& [key, readings] : phrases) {
        keys.insert(key);
        EXPECT_EQ(key.size(), readings.size() * 3);  // three UTF-8 bytes per ideograph
        EXPECT_GE(readings.size(), 2u);
        EXPECT_LE(readings.size(), 4u);
    }
    EXPECT_EQ(keys.size(), phrases.size());
    EXPECT_EQ(syntheticSingles(500).size(), 500u);
    EXPECT_EQ(syntheticSingles(500), syntheticSingles(500));
}

}  // namespace
}  // namespace testing::kokoro
