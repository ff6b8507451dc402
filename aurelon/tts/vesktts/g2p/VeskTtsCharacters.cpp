/*
 * Splits UTF-8 text into the characters a reader sees and offers case and apostrophe helpers on
 * top. Text whose answer is plain from its ASCII bytes is handled directly; the rest goes through
 * forEachBoundary, which drives the thread's ICU break iterator, or steps scalar by scalar if ICU
 * fails. The counting and slicing functions differ in what they do at each boundary and when they
 * stop. The letter and case tests look at the first scalar alone.
 */
#include "aurelon/tts/vesktts/g2p/VeskTtsCharacters.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "platform/foundation/Unicode.h"

namespace aurelon::vesktts {

namespace {

// ASCII text whose characters are its bytes (CR LF is the one ASCII pair that forms a single character).
bool isSimpleAscii(std::string_view text) {
    // A '\r' is refused even without a '\n' after it; such text merely takes the slower path.
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return false;
    }
    return true;
}

// Unlike isSimpleAscii this admits '\r', since case mapping works byte by byte and does not care
// where characters end.
bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The iterator keeps a text and a position, hence one per thread. A visit callback must not call
// back into a function that walks boundaries, as that would point the same iterator at another
// text. If ICU cannot create it, the thread keeps the null and uses the scalar fallback from then
// on.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
}

// Calls visit(offset) for every boundary after the start, in order, until it returns false.
template <class Visit>
void forEachBoundary(std::string_view text, Visit visit) {
    icu::BreakIterator* iterator = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    // The initialiser makes utext_close valid even if the text was never opened, so both exits can
    // call it.
    UText utext = UTEXT_INITIALIZER;
    if (iterator != nullptr) {
        utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
        if (U_SUCCESS(status)) iterator->setText(&utext, status);
    }
    if (iterator == nullptr || U_FAILURE(status)) {
        // Without ICU's rules every scalar is a character.
        for (int32_t at = 0; at < static_cast<int32_t>(text.size());) {
            UChar32 c = 0;
            // U8_NEXT moves at by one byte or more, bad bytes included, so the loop ends.
            U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(text.size()), c);
            if (!visit(static_cast<std::size_t>(at))) break;
        }
        utext_close(&utext);
        return;
    }
    // Offset 0 is not reported, and the last one reported is text.size(). Empty text reports
    // nothing.
    iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        if (!visit(static_cast<std::size_t>(end))) break;
    }
    utext_close(&utext);
}

}  // namespace

// Holds one more entry than there are characters, so character i spans entries i to i + 1: "ab"
// gives {0, 1, 2} and "\r\n" gives {0, 2}.
std::vector<std::size_t> characterBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries{0};
    if (isSimpleAscii(text)) {
        boundaries.reserve(text.size() + 1);
        for (std::size_t i = 1; i <= text.size(); ++i) boundaries.push_back(i);
        return boundaries;
    }
    forEachBoundary(text, [&](std::size_t offset) {
        boundaries.push_back(offset);
        return true;
    });
    return boundaries;
}

std::size_t characterCount(std::string_view text) {
    if (isSimpleAscii(text)) return text.size();
    std::size_t count = 0;
    forEachBoundary(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view firstCharacter(std::string_view text) {
    if (text.empty()) return {};
    // An ASCII byte followed by another ends a character of its own (CR LF aside); a non-ASCII scalar
    // after it (a combining mark, a joiner) may belong to the same character.
    const bool nextIsAscii = text.size() == 1 || static_cast<unsigned char>(text[1]) < 0x80;
    if (static_cast<unsigned char>(text[0]) < 0x80 && text[0] != '\r' && nextIsAscii)
        return text.substr(0, 1);
    // The first boundary is where the first character ends, so the walk stops there.
    std::size_t end = text.size();
    forEachBoundary(text, [&](std::size_t offset) {
        end = offset;
        return false;
    });
    return text.substr(0, end);
}

std::string_view lastCharacter(std::string_view text) {
    if (text.empty()) return {};
    // An ASCII byte after an ASCII byte ends a character of its own, CR LF aside: only non-ASCII
    // scalars (prepended marks) join what follows them.
    const auto last = static_cast<unsigned char>(text.back());
    const bool afterAscii = text.size() == 1 || static_cast<unsigned char>(text[text.size() - 2]) < 0x80;
    if (last < 0x80 && afterAscii && !(last == '\n' && text.size() > 1 && text[text.size() - 2] == '\r')) {
        return text.substr(text.size() - 1);
    }
    // Boundaries are walked forwards, so the whole text is read, and the final one, text.size(),
    // is passed over because nothing starts there. For "ab" plus a combining acute (four bytes)
    // the boundaries are 1 and 4, so start stays at 1 and the mark keeps its "b".
    std::size_t start = 0;
    forEachBoundary(text, [&](std::size_t offset) {
        if (offset < text.size()) start = offset;
        return true;
    });
    return text.substr(start);
}

char32_t firstScalar(std::string_view text) {
    if (text.empty()) return 0;
    int32_t at = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(text.size()), c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool isLetterCharacter(std::string_view character) {
    return !character.empty() && platform::foundation::unicode::isLetter(firstScalar(character));
}

// Digits and punctuation are neither upper nor lower case, so a false here does not imply
// isLowercaseCharacter.
bool isUppercaseCharacter(std::string_view character) {
    return !character.empty() && u_isUUppercase(static_cast<UChar32>(firstScalar(character)));
}

bool isLowercaseCharacter(std::string_view character) {
    return !character.empty() && u_isULowercase(static_cast<UChar32>(firstScalar(character)));
}

std::string lowercased(std::string_view text) {
    // Beyond ASCII a mapping can change the byte length, so the in-place loop below serves ASCII
    // only.
    if (!isAscii(text)) return platform::foundation::unicode::lowercased(text);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string uppercased(std::string_view text) {
    if (!isAscii(text)) return platform::foundation::unicode::uppercased(text);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string straightApostrophes(std::string_view text) {
    static constexpr std::string_view curly = "\xE2\x80\x99";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // compare shortens the range at the end of the text, so the last bytes need no bounds
        // check. Copying other bytes singly is sound because \xE2 never occurs inside a UTF-8
        // sequence.
        if (text.compare(at, curly.size(), curly) == 0) {
            out += '\'';
            at += curly.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

}  // namespace aurelon::vesktts
