/*
 * Answers questions about UTF-8 characters with ICU's Unicode properties, and builds word
 * splitting and the check for added control characters on code points and graphemes. Letter,
 * number, white space and newline are decided by the first code point, so an accent that follows
 * its base letter does not matter, while upper case looks at the whole character. The
 * single-character questions answer false for empty text.
 */
#include "voxtil/cleanup/CharacterClass.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/foundation/Unicode.h"

namespace voxtil::characters {

namespace unicode = platform::foundation::unicode;

namespace {

// Callers rule out empty text first, because U8_NEXT reads a byte without checking the length.
// Malformed UTF-8 gives a negative value and becomes U+FFFD, which is neither a letter nor a
// number.
char32_t firstScalar(std::string_view character) {
    UChar32 c = 0;
    int32_t index = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), index, static_cast<int32_t>(character.size()),
            c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool isLetterScalar(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool isNumberScalar(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

bool isLetter(std::string_view character) {
    if (character.empty()) return false;
    return isLetterScalar(firstScalar(character));
}

bool isNumber(std::string_view character) {
    if (character.empty()) return false;
    return isNumberScalar(firstScalar(character));
}

bool isWhitespace(std::string_view character) {
    if (character.empty()) return false;
    return unicode::isWhitespace(firstScalar(character));
}

bool isNewline(std::string_view character) {
    if (character.empty()) return false;
    const char32_t c = firstScalar(character);
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isUppercase(std::string_view character) {
    if (character.empty()) return false;
    const std::u32string points = unicode::toCodePoints(character);
    if (points.size() == 1 && u_hasBinaryProperty(static_cast<UChar32>(points[0]), UCHAR_UPPERCASE))
        return true;
    // Cased: some mapping changes it. Upper-case: upper-casing leaves it as it is.
    const std::string upper = unicode::uppercased(character);
    const std::string lower = unicode::lowercased(character);
    // "5" is changed by neither mapping, so it is not cased and not upper-case. "E" followed by a
    // combining acute has two code points and skips the test above, but lower-casing changes it
    // and upper-casing does not, so it counts.
    const bool cased = upper != character || lower != character;
    return cased && upper == character;
}

std::vector<std::string> alphanumericWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    // Composition comes after lower-casing, since a case mapping can itself produce combining
    // marks.
    for (const std::string& character : unicode::graphemes(unicode::nfc(unicode::lowercased(text)))) {
        if (isAlphanumeric(character)) {
            current += character;
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is emptied before the next word.
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool addsControlCharacters(std::string_view reply, std::string_view input) {
    // Line feeds and carriage returns are the reply's line breaks, which a tidied text may have.
    const auto isControl = [](char32_t c) {
        return (c < 0x20 && c != U'\n' && c != U'\r') || (c >= 0x7f && c <= 0x9f);
    };
    // Collects which control characters the input holds, not how many: one tab in the input allows
    // several in the reply.
    std::u32string held;
    for (const char32_t c : unicode::toCodePoints(input))
        if (isControl(c) && held.find(c) == std::u32string::npos) held.push_back(c);
    for (const char32_t c : unicode::toCodePoints(reply))
        if (isControl(c) && held.find(c) == std::u32string::npos) return true;
    return false;
}

}  // namespace voxtil::characters
