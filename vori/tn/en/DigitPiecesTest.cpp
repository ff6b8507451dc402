/*
 * Pins the three list builders by comparing whole lists, so a missing, extra or misplaced piece
 * fails as surely as a wrong word. The views compare by content, not by address.
 */
#include "vori/tn/en/DigitPieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vori::tn::en {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(TnEnDigitPieces, DigitWordList) {
    EXPECT_EQ(digit_word_list("2024"), (Pieces{"two", "zero", "two", "four"}));
    EXPECT_EQ(digit_word_list("3.14"), (Pieces{"three", "one", "four"}));
    EXPECT_EQ(digit_word_list("+1 (555) 010-9999"),
              (Pieces{"one", "five", "five", "five", "zero", "one", "zero", "nine", "nine", "nine", "nine"}));
    EXPECT_EQ(digit_word_list("x7y"), (Pieces{"seven"}));
    EXPECT_TRUE(digit_word_list("abc").empty());
    EXPECT_TRUE(digit_word_list("").empty());
    // The three bytes of this character all lie above 0x7F, so a test of single bytes against '0'
    // to '9' finds no digit here.
    EXPECT_TRUE(digit_word_list("\xEF\xBC\x93").empty());  // fullwidth three
    EXPECT_TRUE(digit_word_list("\xD9\xA3").empty());      // Arabic-Indic three
}

TEST(TnEnDigitPieces, TrimmedPiecesKeepEmptyPieces) {
    EXPECT_EQ(trimmed_pieces("12/05/2020", "/"), (Pieces{"12", "05", "2020"}));
    EXPECT_EQ(trimmed_pieces(" 12 / 05 / 2020 ", "/"), (Pieces{"12", "05", "2020"}));
    EXPECT_EQ(trimmed_pieces("a//b", "/"), (Pieces{"a", "", "b"}));
    EXPECT_EQ(trimmed_pieces("/a/", "/"), (Pieces{"", "a", ""}));
    EXPECT_EQ(trimmed_pieces("abc", "/"), (Pieces{"abc"}));
    EXPECT_EQ(trimmed_pieces("", "/"), (Pieces{""}));
    // The no-break space before the slash is two bytes in UTF-8 and has to be trimmed as one
    // character; trimming ASCII blanks alone would leave it behind "yes".
    EXPECT_EQ(trimmed_pieces("yes\u00A0/ no", "/"), (Pieces{"yes", "no"}));
    EXPECT_EQ(trimmed_pieces("2020-05-12", "-"), (Pieces{"2020", "05", "12"}));
}

TEST(TnEnDigitPieces, HouseNumberPiecesSayZeroForOh) {
    EXPECT_EQ(house_number_pieces("nineteen oh five"), (Pieces{"nineteen", "zero", "five"}));
    EXPECT_EQ(house_number_pieces("one oh one"), (Pieces{"one", "zero", "one"}));
    // The match with "oh" is exact, so a capital letter keeps the piece as it was written.
    EXPECT_EQ(house_number_pieces("Oh five"), (Pieces{"Oh", "five"}));
    // Two spaces in a row enclose an empty piece, which stays in the list.
    EXPECT_EQ(house_number_pieces("two  oh"), (Pieces{"two", "", "zero"}));
    EXPECT_EQ(house_number_pieces("oh,"), (Pieces{"oh,"}));
    EXPECT_EQ(house_number_pieces("oh"), (Pieces{"zero"}));
    EXPECT_EQ(house_number_pieces("ohio"), (Pieces{"ohio"}));
}

}  // namespace
}  // namespace vori::tn::en
