#include "vori/engine/TextPieces.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vori::fst::driver {
namespace {

// The texts of the pieces, and what lies between them with "|" for each cut.
std::string cut_view(std::string_view text, bool spaced, std::size_t max_piece) {
    std::string out;
    std::size_t at = 0;
    const std::vector<TextPiece> pieces = cut_into_pieces(text, spaced, max_piece);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(at, pieces[i].begin);
        EXPECT_LT(pieces[i].begin, pieces[i].end);
        out.append(text.substr(at, pieces[i].begin - at));
        if (i > 0) out += "|";
        out.append(text.substr(pieces[i].begin, pieces[i].end - pieces[i].begin));
        at = pieces[i].end;
    }
    out.append(text.substr(at));
    return out;
}

struct Case {
    const char* text;
    bool spaced;
    std::size_t max_piece;
    const char* cuts;  // the text with "|" where it is cut
};

TEST(TextPiecesTest, SentenceEndsAndParagraphBreaksCutEverywhere) {
    const Case cases[] = {
        {"We paid for the tickets. Then we left! Did we? Yes.", true, 1000,
         "We paid for the tickets. |Then we left! |Did we? |Yes."},
        {"first line\n\nsecond 5 line\r\n\r\nthird", true, 1000,
         "first line\n\n|second 5 line\r\n\r\n|third"},
        // Abbreviations and numbers before a stop read on into the next word: no cut.
        {"I live in St. Louis now.", true, 1000, "I live in St. Louis now."},
        {"Dr. Smith and No. 5 and the U.S. Army came.", true, 1000,
         "Dr. Smith and No. 5 and the U.S. Army came."},
        {"Am 3. Mai 2024 um 14:30.", true, 1000, "Am 3. Mai 2024 um 14:30."},
        {"It was 5. Then 6.", true, 1000, "It was 5. Then 6."},
        // A sentence starts with a capital (or a letter of a script without case), after opening marks.
        {"it ends here. and goes on", true, 1000, "it ends here. and goes on"},
        {"¿Qué tal? ¡Muy bien!", true, 1000, "¿Qué tal? |¡Muy bien!"},
        {"यह एक वाक्य है। यह दूसरा है।", true, 1000, "यह एक वाक्य है। |यह दूसरा है।"},
        // A single line break is white space like any other.
        {"on May 3,\n2024 we met", true, 1000, "on May 3,\n2024 we met"},
        // Scripts without spaces cut after their full stops, closing brackets kept with the sentence.
        {"これは文です。「それも」。価格は500円です。", false, 1000,
         "これは文です。|「それも」。|価格は500円です。"},
        {"共3。5个", false, 1000, "共3。5个"},
        {"  \n ", true, 1000, "  \n "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cut_view(c.text, c.spaced, c.max_piece), c.cuts);
    }
    EXPECT_TRUE(cut_into_pieces(" \t\n", true).empty());
    EXPECT_EQ(cut_into_pieces("  one  ", true), (std::vector<TextPiece>{{2, 5}}));
}

TEST(TextPiecesTest, LongSentencesAreCutOnlyBetweenPlainWords) {
    const Case cases[] = {
        {"alpha beta gamma delta epsilon zeta", true, 12, "alpha beta |gamma delta |epsilon zeta"},
        // Three plain words on either side of a cut: nothing near the amount or the date is cut, even
        // where the piece grows beyond its size.
        {"we paid $5 million for these houses and then some more", true, 12,
         "we paid $5 million for these |houses and |then some |more"},
        {"rain fell on May 3, 2024 across every single county", true, 12,
         "rain fell on May 3, 2024 across every single |county"},
        // Roman numerals, capitals, short capitalised words and words with digits are not plain.
        {"read part iv of the book", true, 4, "read part iv of the book"},
        {"visit Louis XIV palace gardens today", true, 4, "visit Louis XIV palace gardens today"},
        {"the USA team and St Louis fans", true, 4, "the USA team and St Louis fans"},
        // A line break between plain words is preferred to a later space.
        {"one two three\nfour five six seven", true, 30, "one two three\n|four five six seven"},
        // Without spaces between words there is nothing to cut but full stops.
        {"これはとても長い文章です", false, 4, "これはとても長い文章です"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cut_view(c.text, c.spaced, c.max_piece), c.cuts);
    }
}

}  // namespace
}  // namespace vori::fst::driver
