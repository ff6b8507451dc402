/*
 * Checks hiragana() against a table of digit strings and expected readings, covering empty input,
 * commas, leading zeros, sound changes, silent zero groups and the switch to digit-by-digit
 * reading.
 */
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseNumberReader.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(JapaneseNumberReaderTest, ReadsDigitRunsAsAmountsUpToNineDigits) {
    // The last two rows have ten digits, one more than an amount may have. "1,000" has to match
    // "1000", and 11000 beside 1000 pins the two readings of a leading one.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {",", ""},
        {"0", "ゼロ"},
        {"007", "なな"},
        {"000", "ゼロ"},
        {"10", "じゅう"},
        {"11", "じゅういち"},
        {"20", "にじゅう"},
        {"99", "きゅうじゅうきゅう"},
        {"100", "ひゃく"},
        {"101", "ひゃくいち"},
        {"110", "ひゃくじゅう"},
        {"300", "さんびゃく"},
        {"650", "ろっぴゃくごじゅう"},
        {"1000", "せん"},
        {"1999", "せんきゅうひゃくきゅうじゅうきゅう"},
        {"3000", "さんぜん"},
        {"8001", "はっせんいち"},
        {"2020", "にせんにじゅう"},
        {"10000", "いちまん"},
        {"20000", "にまん"},
        {"12345", "いちまんにせんさんびゃくよんじゅうご"},
        {"11000", "いちまんいっせん"},
        {"10000000", "いっせんまん"},
        {"100000000", "いちおく"},
        {"100010000", "いちおくいちまん"},
        {"123456789", "いちおくにせんさんびゃくよんじゅうごまんろくせんななひゃくはちじゅうきゅう"},
        {"1,000", "せん"},
        {"1234567890", "いちにさんよんごろくななはちきゅうゼロ"},
        {"0000000001", "ゼロゼロゼロゼロゼロゼロゼロゼロゼロいち"},
    };
    // Streaming the digits into the expectation names the failing row, since one loop runs them
    // all.
    for (const auto& [digits, reading] : cases) EXPECT_EQ(JapaneseNumberReader::hiragana(digits), reading) << digits;
}

}  // namespace
}  // namespace aurelon
