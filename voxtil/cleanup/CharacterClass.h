#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace voxtil::characters {

// Questions about one user-perceived character (a grapheme cluster, UTF-8), answered the way the
// text stages count them: a character is a letter, number, white space or line break when its first
// code point is one.

bool isLetter(std::string_view character);      // Alphabetic property
bool isNumber(std::string_view character);      // any numeric type (digits, fractions, numerals)
bool isWhitespace(std::string_view character);  // White_Space property
// LF, VT, FF, CR (CR LF is one character), NEL, LS, PS.
bool isNewline(std::string_view character);
// A single upper-case code point, or a cased character that upper-casing leaves as it is.
bool isUppercase(std::string_view character);
// A letter or a number.
inline bool isAlphanumeric(std::string_view character) {
    return isLetter(character) || isNumber(character);
}

// Lower-cases the text and splits it at every character that is neither a letter nor a number,
// dropping empty pieces ("don't" gives "don" and "t").
std::vector<std::string> alphanumericWords(std::string_view text);

// Whether `reply` holds a control code point (C0 but line feed and carriage return, DEL, C1) that
// `input` does not. A model's reply is typed or pasted into another program, where such a character
// is a key (Escape, Tab, Backspace) or ends a terminal's bracketed paste; a reply may only keep the
// ones the dictation itself holds.
bool addsControlCharacters(std::string_view reply, std::string_view input);

}  // namespace voxtil::characters
