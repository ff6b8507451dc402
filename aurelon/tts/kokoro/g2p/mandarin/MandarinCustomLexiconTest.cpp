/*
 * Checks the lexicon from its text form to lookup, merging and file loading. Failures are compared
 * by their full message, so changing the wording in the implementation means changing it here as
 * well. Most tests build their lexicon with parse, and only those for empty words and tokens and
 * for files enter elsewhere.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Bopomofo = MandarinCustomLexicon::Bopomofo;

// Gives the error text, or "(parsed)" on success, so that both outcomes can be compared as
// strings. An exception of another type is not caught and fails the test.
std::string failureOf(std::string_view text) {
    try {
        MandarinCustomLexicon::parse(text);
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
        return error.text();
    }
    return "(parsed)";
}

TEST(MandarinCustomLexiconTest, ParsesSyllablesAndLiteralSymbolsWithCrLfLineEnds) {
    // Mixes what parse must tolerate: CR LF ends, a comment, a blank line, leading and trailing
    // spaces, a tab and a double space.
    const std::string text = "# my words\r\n\r\n  重庆\tchong2  qing4 \r\n嗯 @ㄣ4\r\n大学生 da4 @ㄒ月2 sheng1\r\n";
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse(text);
    ASSERT_EQ(lexicon.count(), 3u);
    // From 大学生, three characters though nine bytes in UTF-8.
    EXPECT_EQ(lexicon.maxKeyCharCount, 3);
    EXPECT_EQ(lexicon.entries.at("重庆"),
              (std::vector<MandarinCustomLexicon::Token>{Syllable{"chong", 2}, Syllable{"qing", 4}}));
    EXPECT_EQ(lexicon.entries.at("嗯"), (std::vector<MandarinCustomLexicon::Token>{Bopomofo{"ㄣ4"}}));
    EXPECT_EQ(lexicon.entries.at("大学生"),
              (std::vector<MandarinCustomLexicon::Token>{Syllable{"da", 4}, Bopomofo{"ㄒ月2"}, Syllable{"sheng", 1}}));
    // Text without words must equal the empty lexicon, including a maxKeyCharCount of 0.
    for (const char* empty : {"", "# only\n\n   # indented comment\n", "\n\n"})
        EXPECT_EQ(MandarinCustomLexicon::parse(empty), MandarinCustomLexicon::empty()) << empty;
}

TEST(MandarinCustomLexiconTest, BadLinesAndTokensFailWithTheirTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"# c\n\n重庆\n", "MandarinCustomLexicon: line 3 has no tokens: '重庆'"},
        {"# c\n重 zhong4\n\n\n重 chong2\n", "MandarinCustomLexicon: duplicate word '重' on line 5"},
        {"嗯 @\n", "MandarinCustomLexicon: '嗯' has a bare '@' token"},
        {"嗯 @ㄣx4\n", "MandarinCustomLexicon: '嗯' bopomofo token contains char 'x' that is not in the v1.1-zh vocab"},
        {"字 zi\n", "MandarinCustomLexicon: '字' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"嗯 ng2\n", "MandarinCustomLexicon: '嗯' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureOf(text), message);
    }
    // Literal tokens are checked by character only, so R5 without a syllable and a symbol followed
    // by a comma are both accepted.
    EXPECT_EQ(failureOf("嗯 @R5 @ㄣ,\n"), "(parsed)");
}

// An empty word or token cannot come from parse, since splitting at white space yields no empty
// fields; these checks are reached only by calling fromTokenTexts directly.
TEST(MandarinCustomLexiconTest, TokenTextsAreCheckedPerWord) {
    const auto failure = [](const std::map<std::string, std::vector<std::string>>& entries) -> std::string {
        try {
            MandarinCustomLexicon::fromTokenTexts(entries);
        } catch (const KokoroAneError& error) {
            return error.text();
        }
        return "(built)";
    };
    EXPECT_EQ(failure({{"", {"a1"}}}), "MandarinCustomLexicon: empty word");
    EXPECT_EQ(failure({{"字", {}}}), "MandarinCustomLexicon: '字' has no tokens");
    EXPECT_EQ(failure({{"字", {""}}}), "MandarinCustomLexicon: '字' has an empty token");
}

TEST(MandarinCustomLexiconTest, LongestMatchAndMerging) {
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse("北京 bei3 jing1\n北京大学 bei3 jing1 da4 xue2\n");
    const std::vector<std::string> text{"北", "京", "大", "学", "生"};
    const auto match = lexicon.longestMatch(text, 0);
    ASSERT_TRUE(match);
    // Both words start at position 0; the four-character one must win over 北京.
    EXPECT_EQ(match->length, 4);
    EXPECT_EQ(match->tokens->size(), 4u);
    EXPECT_FALSE(lexicon.longestMatch(text, 1));
    EXPECT_FALSE(lexicon.longestMatch(text, 5));
    // A start beyond the end must give no match; it is a separate case from 5, which is exactly
    // the end.
    EXPECT_FALSE(lexicon.longestMatch(text, 99));
    EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(text, 0));

    EXPECT_EQ(lexicon.merged(lexicon), lexicon);
    const MandarinCustomLexicon other = MandarinCustomLexicon::parse("北京 @ㄅㄟ3\n");
    const MandarinCustomLexicon both = lexicon.merged(other);
    EXPECT_EQ(both.entries.at("北京"), (std::vector<MandarinCustomLexicon::Token>{Bopomofo{"ㄅㄟ3"}}));
    // 北京 was replaced, but the longest word is still 北京大学 with four characters.
    EXPECT_EQ(both.maxKeyCharCount, 4);
    EXPECT_EQ(MandarinCustomLexicon::empty().merged(MandarinCustomLexicon::empty()).maxKeyCharCount, 0);
}

TEST(MandarinCustomLexiconTest, LoadReadsUtf8FilesAndNamesOthers) {
    testing::TemporaryDirectory dir;
    const auto good = dir.path() / "lexicon.txt";
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // load reads it.
    std::ofstream(good, std::ios::binary) << "重庆 chong2 qing4\n";
    EXPECT_EQ(MandarinCustomLexicon::load(good).count(), 1u);
    const auto bad = dir.path() / "latin1.txt";
    // 0xE9 opens a three-byte sequence in UTF-8, and the space after it is no continuation byte,
    // so the file is invalid.
    std::ofstream(bad, std::ios::binary) << "caf\xE9 ka1\n";
    try {
        MandarinCustomLexicon::load(bad);
        FAIL() << "loaded";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.text(), "MandarinCustomLexicon: file is not valid UTF-8 at " + bad.string());
    }
    // A read error keeps its own type and is not turned into a KokoroAneError.
    EXPECT_THROW(MandarinCustomLexicon::load(dir.path() / "missing.txt"), std::system_error);
}

}  // namespace
}  // namespace aurelon
