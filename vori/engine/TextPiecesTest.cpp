#include "vori/engine/TextPieces.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vori::fst::driver {
namespace {

// The texts of the pieces, and what lies between them with "|" for each cut.
std::string cut_view(std::string_view text, bool spaced, std::size_t max_piece,
                     std::size_t most = kMostPieceBytes) {
    std::string out;
    std::size_t at = 0;
    const std::vector<TextPiece> pieces = cut_into_pieces(text, spaced, max_piece, most);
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

// A piece longer than the most a piece may hold (here 12 bytes, aimed at 8) is cut where it harms the
// least: white space, then after a mark, then between letters of a script without spaces away from
// digits, then anywhere but inside a run of digits, then inside one; never before a combining mark
// while there is another place.
TEST(TextPiecesTest, APieceTooLongForOneIsCutWhereItHarmsTheLeast) {
    struct LongCase {
        const char* text;
        bool spaced;
        const char* cuts;
    };
    const LongCase cases[] = {
        {"................................", true, "........|........|........|........"},
        {"123,123,123,123,123,123,123", true, "123,123,|123,123,|123,123,123"},
        {"12345678901234567890123", true, "12345678|90123456|7890123"},
        {"aaaaaaaaaa bbbbbbbbbbbbb cc", true, "aaaaaaaaaa |bbbbbbbb|bbbbb |cc"},
        {"abcdefghijklmnopqrstuvwxyz", true, "abcdefgh|ijklmnop|qrstuvwxyz"},
        {"これはとても長い文章です", false, "これ|はと|ても|長い|文章です"},
        // Not next to the digits of an amount while a letter pair further away will do.
        {"価格は500円です価格は500円です", false, "価格|は500円で|す価|格は|500円です"},
    };
    for (const LongCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cut_view(c.text, c.spaced, 8, 12), c.cuts);
        for (const TextPiece& piece : cut_into_pieces(c.text, c.spaced, 8, 12))
            EXPECT_LE(piece.end - piece.begin, 12u);
    }
    // An e and a combining acute accent, eight times: cut only between two of them.
    std::string accents;
    for (int i = 0; i < 8; ++i) accents += "e\xCC\x81";
    EXPECT_EQ(cut_view(accents, true, 8, 12),
              accents.substr(0, 6) + "|" + accents.substr(6, 6) + "|" + accents.substr(12));

    // Pieces cut inside a word say so, and those cut in white space do not.
    const auto pieces = cut_into_pieces("aaaaaaaaaa bbbbbbbbbbbbb cc", true, 8, 12);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_FALSE(pieces[0].within_word);
    EXPECT_TRUE(pieces[1].within_word);
    EXPECT_FALSE(pieces[2].within_word);
    EXPECT_FALSE(pieces[3].within_word);
}

// However long the text and whatever its shape, no piece is longer than the most, and the pieces and
// the white space between them give back the whole text.
TEST(TextPiecesTest, NoPieceOfAnyLongTextExceedsTheMost) {
    const std::string shapes[] = {std::string(100000, '.'), std::string(100000, '7'),
                                  [] {
                                      std::string s;
                                      while (s.size() < 100000) s += "123,";
                                      return s;
                                  }(),
                                  [] {
                                      std::string s;
                                      while (s.size() < 100000) s += "これは普通の文章です";
                                      return s;
                                  }(),
                                  [] {
                                      std::string s;
                                      while (s.size() < 100000) s += "word ";
                                      return s;
                                  }()};
    for (const std::string& text : shapes) {
        for (const bool spaced : {true, false}) {
            std::size_t at = 0;
            std::string rebuilt;
            for (const TextPiece& piece : cut_into_pieces(text, spaced)) {
                ASSERT_LE(piece.end - piece.begin, kMostPieceBytes);
                rebuilt.append(text.substr(at, piece.end - at));
                at = piece.end;
            }
            rebuilt.append(text.substr(at));
            EXPECT_EQ(rebuilt, text);
        }
    }
}

}  // namespace
}  // namespace vori::fst::driver
