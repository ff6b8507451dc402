#include "vori/tn/en/DigitPieces.h"

#include "vori/tn/en/TextUtil.h"

#include <array>

namespace vori::tn::en {

namespace {

constexpr std::array<std::string_view, 10> kDigitWords = {"zero", "one", "two",   "three", "four",
                                                          "five", "six", "seven", "eight", "nine"};

}  // namespace

std::vector<std::string_view> digit_word_list(std::string_view text) {
    std::vector<std::string_view> words;
    // Every byte of a multi-byte sequence is 0x80 or above, so an ASCII digit byte is always a
    // character of its own.
    for (char c : text) {
        if (vori::en::isAsciiDigit(c)) words.push_back(kDigitWords[static_cast<std::size_t>(c - '0')]);
    }
    return words;
}

std::vector<std::string_view> trimmed_pieces(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces = vori::en::split(text, separator);
    for (std::string_view& piece : pieces) piece = vori::en::trim(piece);
    return pieces;
}

std::vector<std::string_view> house_number_pieces(std::string_view text) {
    std::vector<std::string_view> pieces = vori::en::split(text, " ");
    for (std::string_view& piece : pieces) {
        if (piece == "oh") piece = "zero";
    }
    return pieces;
}

}  // namespace vori::tn::en
