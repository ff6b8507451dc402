/*
 * Runs the splitter over a table of texts, word targets and expected pieces, then checks the word
 * count by which the splitter measures a piece.
 */
#include "voxtil/dictation/PolishChunks.h"

#include <gtest/gtest.h>

#include "voxtil/dictation/TextScan.h"

namespace voxtil {
namespace {

using Pieces = std::vector<std::string>;

// The rows include dots inside a number and an abbreviation, a target that is never reached, text
// without any mark, and blank text.
TEST(PolishChunksTest, CutsAtSentenceEndsOnceATargetIsReached) {
    struct Case {
        std::string text;
        int target;
        Pieces pieces;
    };
    const Case cases[] = {
        {"One two three. Four five six. Seven.", 3, {"One two three.", "Four five six.", "Seven."}},
        {"One two three. Four five six. Seven.", 30, {"One two three. Four five six. Seven."}},
        {"Version 3.5 is out. It works", 3, {"Version 3.5 is out.", "It works"}},
        {"See e.g., the list. Done", 2, {"See e.g., the list.", "Done"}},
        {"", 3, {}},
        {"   ", 3, {}},
        {"no end at all", 1, {"no end at all"}},
        {"Hi! Ok? Yes.", 1, {"Hi!", "Ok?", "Yes."}},
        {"First line\nsecond line. Next", 1, {"First line\nsecond line.", "Next"}},
        {"  padded.   spaced  ", 1, {"padded.", "spaced"}},
        {"A b. C d. E f.", 3, {"A b. C d.", "E f."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PolishChunks::split(c.text, c.target), c.pieces);
    }
}

// A line feed or a tab does not separate words here, so "line\nbreak" counts as one word and text
// broken that way reaches a target later than it seems.
TEST(TextScanTest, WordsAreRunsBetweenSpaces) {
    EXPECT_EQ(textscan::wordCount(""), 0u);
    EXPECT_EQ(textscan::wordCount("two  words"), 2u);
    EXPECT_EQ(textscan::wordCount(" lead and trail "), 3u);
    EXPECT_EQ(textscan::wordCount("line\nbreak"), 1u);
    EXPECT_EQ(textscan::wordCount("tab\tseparated"), 1u);
}

}  // namespace
}  // namespace voxtil
