/*
 * Answers Unicode questions about UTF-8 text, along two main paths. Offsets, validity and trimming
 * run on a code point decoder that takes one sequence at a time; case mapping, normalisation and
 * cluster splitting hand the whole text to ICU, after a check that its length fits. Several
 * functions settle plain ASCII without calling ICU. Most calls share no state, but
 * graphemeBoundaries keeps a break iterator for each thread.
 */
#include "platform/foundation/Unicode.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace platform::foundation::unicode {
namespace {

// ICU counts in int32_t: a longer text would be cut to its length modulo 2^32, or read as
// zero-terminated or not at all when that comes out negative, so it is refused instead.
int32_t icuLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("text too long for Unicode processing");
    return static_cast<int32_t>(size);
}

icu::UnicodeString toIcu(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), icuLength(utf8.size())));
}

// The code point at byte `i` (negative for an ill-formed sequence), with `i` moved past it. The
// decoder counts in int32_t, so it is given only the few bytes a sequence can span: offsets past
// 2 GiB would otherwise turn negative and read before the text.
UChar32 decodeAt(std::string_view s, std::size_t& i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data() + i);
    const auto window = static_cast<int32_t>(std::min<std::size_t>(s.size() - i, U8_MAX_LENGTH));
    int32_t index = 0;
    UChar32 c = 0;
    // U8_NEXT needs an index below the length, so callers must pass an `i` inside the text. It
    // moves on by at least one byte even for an ill-formed sequence, which is what lets the
    // decoding loops end.
    U8_NEXT(bytes, index, window, c);
    i += static_cast<std::size_t>(index);
    return c;
}

std::string fromIcu(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// ICU owns these shared instances, so the reference stays valid and nothing here frees it.
const icu::Normalizer2& normalizer(int which) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* result = nullptr;
    switch (which) {
        case 0: result = icu::Normalizer2::getNFCInstance(status); break;
        case 1: result = icu::Normalizer2::getNFDInstance(status); break;
        case 2: result = icu::Normalizer2::getNFKCInstance(status); break;
        default: result = icu::Normalizer2::getNFKDInstance(status); break;
    }
    if (U_FAILURE(status) || result == nullptr) throw std::runtime_error("Unicode normalisation data is unavailable");
    return *result;
}

bool isAscii(std::string_view text) {
    for (const char byte : text)
        if (static_cast<unsigned char>(byte) >= 0x80) return false;
    return true;
}

std::string normalize(std::string_view utf8, int which) {
    // Plain ASCII is its own form in all four, and most text of a lexicon or a prompt is plain ASCII.
    if (isAscii(utf8)) return std::string(utf8);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString out = normalizer(which).normalize(toIcu(utf8), status);
    // A failed normalisation hands the text back unchanged, whereas missing normalisation data
    // throws from normalizer().
    if (U_FAILURE(status)) return std::string(utf8);
    return fromIcu(out);
}

}  // namespace

// Merges the error value of decodeAt into U+FFFD. Code that must tell a bad sequence from a real
// U+FFFD in the text, such as isValidUtf8, calls decodeAt directly.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    const UChar32 c = decodeAt(s, i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::u16string toUtf16(std::string_view utf8) {
    const icu::UnicodeString text = toIcu(utf8);
    // Copies by explicit length, so a U+0000 inside the text does not cut it short.
    return std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length()));
}

// An unpaired surrogate has no UTF-8 form and comes out as U+FFFD.
std::string fromUtf16(std::u16string_view utf16) {
    return fromIcu(icu::UnicodeString(utf16.data(), icuLength(utf16.size())));
}

std::string_view withoutByteOrderMark(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

std::u32string toCodePoints(std::string_view utf8) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is an upper bound and the loop never
    // reallocates.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) out.push_back(nextCodePoint(utf8, i));
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    // Surrogates and values above U+10FFFF cannot be encoded; replacing them keeps the appended
    // bytes well-formed for any input.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC: the top 4 bits give 2, the middle 6 give 0x02 and
        // the low 6 give 0x2C, each added to its marker bits.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string fromCodePoints(std::u32string_view codePoints) {
    std::string out;
    // Exact for ASCII and a lower bound otherwise, so the string may still grow.
    out.reserve(codePoints.size());
    for (char32_t c : codePoints) appendUtf8(out, c);
    return out;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (decodeAt(text, i) < 0) return false;
    return true;
}

std::string validUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    // U+FFFD takes three bytes, so replacing a single bad byte adds two; the spare room covers a
    // few of these.
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) appendUtf8(out, nextCodePoint(text, i));
    return out;
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    // Code points above U+FFFF take a surrogate pair, hence two units.
    for (std::size_t i = 0; i < utf8.size();) units += nextCodePoint(utf8, i) > 0xFFFF ? 2 : 1;
    return units;
}

std::size_t utf8OffsetFromUtf16(std::string_view utf8, std::size_t utf16Offset) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t next = i;
        const std::size_t width = nextCodePoint(utf8, next) > 0xFFFF ? 2 : 1;
        // In "a😀b" the emoji spans units 1 and 2. Offset 2 stops here, since 1 + 2 is more than 2,
        // and gives byte 1; offset 3 lets the emoji through and gives byte 5.
        if (units + width > utf16Offset) break;
        units += width;
        i = next;
    }
    return i;
}

std::size_t utf16OffsetFromUtf8(std::string_view utf8, std::size_t byteOffset) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t next = i;
        const std::size_t width = nextCodePoint(utf8, next) > 0xFFFF ? 2 : 1;
        // With "é", which is two bytes, byte offset 1 stops here and gives 0. An offset past the
        // end never stops the loop and gives the full unit count.
        if (next > byteOffset) break;
        units += width;
        i = next;
    }
    return units;
}

std::vector<std::string> graphemes(std::string_view utf8) {
    std::vector<std::string> out;
    if (utf8.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString text = toIcu(utf8);
    if (U_FAILURE(status)) {
        // Without a break iterator each code point counts as a cluster of its own, and
        // graphemeCount falls back the same way.
        for (char32_t c : toCodePoints(utf8)) out.push_back(fromCodePoints(std::u32string(1, c)));
        return out;
    }
    it->setText(text);
    // Positions are UTF-16 offsets into `text`, not byte offsets into the argument, so the pieces
    // are cut from `text` and converted back one by one.
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        out.push_back(fromIcu(text.tempSubStringBetween(start, end)));
    }
    return out;
}

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return toCodePoints(utf8).size();
    const icu::UnicodeString text = toIcu(utf8);
    it->setText(text);
    std::size_t count = 0;
    // first() only places the iterator at the start; each later boundary closes one cluster, so
    // counting boundaries counts clusters without building their strings.
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::vector<std::size_t> graphemeBoundaries(std::string_view utf8) {
    std::vector<std::size_t> out{0};
    bool ascii = true;
    for (const char byte : utf8) ascii = ascii && static_cast<unsigned char>(byte) < 0x80;
    if (ascii) {
        // Within ASCII the only cluster of two scalars is CR LF.
        out.reserve(utf8.size() + 1);
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            // "a\r\nb" gives 0, 1, 3, 4: at the CR the index skips to the LF, so no boundary is
            // recorded between them.
            if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
            out.push_back(i + 1);
        }
        return out;
    }
    // The iterator reads the UTF-8 in place, so its positions are byte offsets, though counted in
    // int32_t whatever the text's length. Creating one costs more than most texts take to segment,
    // so each thread keeps its own.
    (void)icuLength(utf8.size());
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    // If creating the iterator failed, the status already holds the error, utext_openUTF8 returns
    // null and utext_close accepts that. The thread's iterator stays empty, so a later call tries
    // again.
    if (U_FAILURE(status) || !iterator) {
        utext_close(text);
        for (std::size_t i = 0; i < utf8.size();) {
            nextCodePoint(utf8, i);
            // Recording the offset after each code point keeps the promised shape: the last entry
            // is the size of the text.
            out.push_back(i);
        }
        return out;
    }
    iterator->setText(text, status);
    iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next())
        out.push_back(static_cast<std::size_t>(end));
    // Leave no pointer to the caller's bytes behind in the kept iterator.
    static const icu::UnicodeString nothing;
    // `nothing` is static because the iterator goes on referring to it after this call returns.
    iterator->setText(nothing);
    utext_close(text);
    return out;
}

std::string lowercased(std::string_view utf8) {
    // For ASCII the root locale changes only A to Z, so a byte loop gives the same result without
    // converting to UTF-16 and back.
    if (isAscii(utf8)) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return fromIcu(toIcu(utf8).toLower(icu::Locale::getRoot()));
}
// The result can be longer than the input: "ß" becomes "SS".
std::string uppercased(std::string_view utf8) { return fromIcu(toIcu(utf8).toUpper(icu::Locale::getRoot())); }
std::string caseFolded(std::string_view utf8) { return fromIcu(toIcu(utf8).foldCase()); }

std::string foldingDiacritics(std::string_view utf8) {
    // Decomposing first splits an accented letter into base and marks, so the marks can be dropped
    // alone. A letter with no decomposition, such as "ø", stays as it is.
    const std::u32string decomposed = toCodePoints(nfd(utf8));
    std::u32string kept;
    kept.reserve(decomposed.size());
    // Only non-spacing marks go; spacing and enclosing marks are kept.
    for (char32_t c : decomposed)
        if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) kept.push_back(c);
    // Composes again what the first step split without losing a mark, such as Hangul syllables.
    return nfc(fromCodePoints(kept));
}

std::string nfc(std::string_view utf8) { return normalize(utf8, 0); }
std::string nfd(std::string_view utf8) { return normalize(utf8, 1); }
std::string nfkc(std::string_view utf8) { return normalize(utf8, 2); }
std::string nfkd(std::string_view utf8) { return normalize(utf8, 3); }

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    bool ascii = true;
    for (const char byte : a) ascii = ascii && static_cast<unsigned char>(byte) < 0x80;
    for (const char byte : b) ascii = ascii && static_cast<unsigned char>(byte) < 0x80;
    // Decomposition leaves ASCII alone, so two different ASCII texts cannot be equivalent. Both
    // must be ASCII for this shortcut: the Kelvin sign U+212A decomposes to a plain "K".
    if (ascii) return false;
    return nfd(a) == nfd(b);
}

bool isNfc(std::string_view utf8) {
    for (const char byte : utf8) {
        if (static_cast<unsigned char>(byte) >= 0x80) {
            // The first non-ASCII byte settles the answer for the whole text, so the loop goes no
            // further. Validity is checked before ICU is asked, so ill-formed input gives false
            // whatever the normaliser would say.
            if (!isValidUtf8(utf8)) return false;
            UErrorCode status = U_ZERO_ERROR;
            const UBool normalized =
                normalizer(0).isNormalizedUTF8(icu::StringPiece(utf8.data(), icuLength(utf8.size())), status);
            return U_SUCCESS(status) && normalized;
        }
    }
    return true;
}

bool isWhitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
// Narrower than isWhitespace: a space or a tab is white space but no newline.
bool isNewline(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}
// U_GET_GC_MASK gives a value with one bit set for the general category, so a single AND tests a
// whole group, here Lu, Ll, Lt, Lm and Lo. The other mask tests below work the same way.
bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool isUppercaseLetter(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER; }
bool isLowercaseLetter(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_LOWERCASE_LETTER; }
bool isLowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool isCased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
bool isCaseIgnorable(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE); }
bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool isNumeric(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool isPunctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }
bool isSymbol(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) != 0; }
bool isSeparator(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0; }
bool isMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool hasNumericType(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
std::optional<double> numericValue(char32_t c) {
    const double value = u_getNumericValue(static_cast<UChar32>(c));
    // ICU signals "no value" with this special number rather than a status, so an exact comparison
    // is right here.
    if (value == U_NO_NUMERIC_VALUE) return std::nullopt;
    return value;
}
bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool isEmoji(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI); }
bool isEmojiPresentation(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}
bool isAlphanumeric(char32_t c) {
    // Counting marks keeps a decomposed "é" alphanumeric in both of its code points.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string trimmed(std::string_view utf8) {
    // The text makes a round trip through code points, so ill-formed sequences come out as U+FFFD
    // even when there is nothing to trim.
    const std::u32string points = toCodePoints(utf8);
    std::size_t start = 0;
    std::size_t end = points.size();
    while (start < end && isWhitespace(points[start])) ++start;
    while (end > start && isWhitespace(points[end - 1])) --end;
    // For text that is all white space, start has reached end, so the length is 0 and the result
    // is empty.
    return fromCodePoints(std::u32string_view(points).substr(start, end - start));
}

}  // namespace platform::foundation::unicode
