/*
 * Checks how a word is cut into a body and its trailing punctuation, and which characters count as
 * punctuation for that cut. The two belong together: a mark added to the set would also be cut
 * from the ends of words.
 */
#include "aurelon/tts/pockettts/tessel/TesselTextRewriter.h"

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

using platform::foundation::unicode::fromCodePoints;
using platform::foundation::unicode::toCodePoints;

struct SuffixCase {
    std::string word;
    std::string body;
    std::string suffix;
};

class TesselTextRewriterSplitSuffixTest : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(TesselTextRewriterSplitSuffixTest, CutsTheTrailingRunOfPunctuation) {
    const auto& c = GetParam();
    const std::u32string word = toCodePoints(c.word);
    const auto parts = TesselTextRewriter::splitSuffix(word);
    EXPECT_EQ(fromCodePoints(parts.body), c.body);
    EXPECT_EQ(fromCodePoints(parts.suffix), c.suffix);
}

// The cut runs back from the end and stops at the first character that is not a mark, so "3.5."
// keeps its inner point and gives "3.5" and ".". A word made of marks alone has an empty body.
INSTANTIATE_TEST_SUITE_P(Words, TesselTextRewriterSplitSuffixTest,
                         ::testing::Values(SuffixCase{"Hello!?", "Hello", "!?"},
                                           SuffixCase{"3.5.", "3.5", "."}, SuffixCase{"e.g.", "e.g", "."},
                                           SuffixCase{"\u2026", "", "\u2026"}, SuffixCase{"Dr.", "Dr", "."},
                                           SuffixCase{"word", "word", ""}, SuffixCase{"", "", ""},
                                           SuffixCase{"a:;,!?.\u2026", "a", ":;,!?.\u2026"},
                                           // Other punctuation is part of the body.
                                           SuffixCase{"(a)", "(a)", ""}, SuffixCase{"\"a.\"", "\"a.\"", ""},
                                           SuffixCase{"a-", "a-", ""}, SuffixCase{"x'.", "x'", "."}));

TEST(TesselTextRewriterTest, PunctuationIsTheSevenSentenceMarks) {
    EXPECT_EQ(std::u32string(TesselTextRewriter::punctuation.begin(), TesselTextRewriter::punctuation.end()),
              U"!?.:,;\u2026");
    // The range takes in U+2026, the highest of the marks, so the loop tests both the seven that
    // must match and the other code points below U+3000 that must not.
    for (char32_t c = 0; c < 0x3000; ++c) {
        const bool listed = std::u32string_view(U"!?.:,;\u2026").find(c) != std::u32string_view::npos;
        EXPECT_EQ(TesselTextRewriter::isPunctuation(c), listed) << std::hex << std::uint32_t(c);
    }
}

}  // namespace
}  // namespace aurelon
