#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation::unicode {

// UTF-8 is the string form everywhere; these helpers answer the questions that need Unicode
// knowledge (ICU underneath): UTF-16 unit counts for interfaces that count them, grapheme clusters
// for "characters" as a person sees them, properties and case mapping.
//
// Invalid UTF-8 input is read with each bad byte as U+FFFD.
//
// ICU counts in int32_t: the helpers that hand a text to it (case mapping, normalisation, grapheme
// clusters, toUtf16 and fromUtf16) throw std::length_error for one of 2^31 bytes or units or more.
// The code point readers and offset conversions take texts of any length.

std::u16string toUtf16(std::string_view utf8);
std::string fromUtf16(std::u16string_view utf16);
std::u32string toCodePoints(std::string_view utf8);
// Reads the code point at byte offset `index` and moves `index` past it (an ill-formed sequence
// gives U+FFFD), so a loop over a string decodes it as toCodePoints does, without a copy.
char32_t nextCodePoint(std::string_view utf8, std::size_t& index);
std::string fromCodePoints(std::u32string_view codePoints);
void appendUtf8(std::string& out, char32_t codePoint);
bool isValidUtf8(std::string_view text);
// The text without the byte order mark (U+FEFF) that editors on some systems put at the start of
// every UTF-8 file they save: it is no part of the text, and left there it clings to the first line
// (and a JSON parser refuses it).
std::string_view withoutByteOrderMark(std::string_view text);
// The text itself when it is valid UTF-8, else a copy with each ill-formed sequence as U+FFFD.
std::string validUtf8(std::string_view text);

// Number of UTF-16 code units the text takes.
std::size_t utf16Length(std::string_view utf8);
// Byte offset in `utf8` of the given UTF-16 offset; an offset inside a surrogate pair rounds down,
// one past the end clamps to the end.
std::size_t utf8OffsetFromUtf16(std::string_view utf8, std::size_t utf16Offset);
// UTF-16 offset of a byte offset (which should lie on a code point boundary; otherwise rounds down).
std::size_t utf16OffsetFromUtf8(std::string_view utf8, std::size_t byteOffset);

// Grapheme clusters (user-perceived characters).
std::size_t graphemeCount(std::string_view utf8);
std::vector<std::string> graphemes(std::string_view utf8);
// Byte offsets where the clusters begin, followed by the size of the text: cluster i is the bytes
// [b[i], b[i + 1]). The empty text gives {0}. Ill-formed bytes read as U+FFFD.
std::vector<std::size_t> graphemeBoundaries(std::string_view utf8);

// Case mapping with the root locale (no Turkish dotless i surprises).
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);
// Full case folding for caseless comparison.
std::string caseFolded(std::string_view utf8);
// Removes combining marks after canonical decomposition ("é" becomes "e"); result is NFC.
std::string foldingDiacritics(std::string_view utf8);

std::string nfc(std::string_view utf8);
std::string nfd(std::string_view utf8);
std::string nfkc(std::string_view utf8);
std::string nfkd(std::string_view utf8);
// Whether the texts are canonically equivalent (equal after canonical decomposition), so "é" written
// as one scalar equals "e" followed by a combining acute.
bool canonicallyEquivalent(std::string_view a, std::string_view b);
// Whether the text is already in NFC (a quick check, no copy), so a caller can skip nfc().
// Ill-formed UTF-8 is not NFC.
bool isNfc(std::string_view utf8);

bool isWhitespace(char32_t c);        // White_Space property (spaces, tabs, line breaks, ...)
bool isNewline(char32_t c);           // line and paragraph separators, LF, CR, VT, FF, NEL
bool isLetter(char32_t c);            // general category L*
bool isUppercaseLetter(char32_t c);   // Lu
bool isLowercaseLetter(char32_t c);   // Ll
bool isLowercase(char32_t c);         // Lowercase property (Ll and other lowercase, such as "ª" and "ʰ")
bool isCased(char32_t c);             // Cased property (upper, lower or title case)
bool isCaseIgnorable(char32_t c);     // Case_Ignorable property (marks, apostrophes, full stops, ...)
bool isDecimalDigit(char32_t c);      // Nd
bool isNumeric(char32_t c);           // N*
bool isPunctuation(char32_t c);       // P*
bool isSymbol(char32_t c);            // S*
bool isSeparator(char32_t c);         // Z* (space, line and paragraph separators)
bool isAlphanumeric(char32_t c);      // L*, M*, N*
bool isMark(char32_t c);              // M*
bool hasNumericType(char32_t c);      // Numeric_Type other than None: digits, numerals, fractions,
                                      // and ideographs with a numeric value such as "五"
// The Numeric_Value of a scalar with a numeric type: 7 for "7" and for "٧", 0.5 for "½", 5 for "五";
// nothing for a scalar without one.
std::optional<double> numericValue(char32_t c);
bool isAlphabetic(char32_t c);        // Alphabetic property (letters, letter numbers, some marks)
bool isEmoji(char32_t c);             // Emoji property: pictographs, and also "#", "*", "0" to "9", "©"
bool isEmojiPresentation(char32_t c); // Emoji_Presentation property (shown as emoji by default)

// Removes leading and trailing white space and newlines.
std::string trimmed(std::string_view utf8);

}  // namespace platform::foundation::unicode
