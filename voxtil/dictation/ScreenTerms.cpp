/*
 * Walks the text character by character, gathers runs of letters into words and keeps those that
 * look like names. The walk records whether a word begins a sentence, and the scanner judges the
 * word once a non-letter or the end of the text closes it. Accepted words stay in the order of
 * their first appearance until the list is cut to its last entries.
 */
#include "voxtil/dictation/ScreenTerms.h"

#include <cassert>
#include <unordered_set>

#include <unicode/uchar.h>

#include "platform/foundation/Unicode.h"
#include "voxtil/dictation/TextScan.h"

namespace voxtil {
namespace {

namespace unicode = platform::foundation::unicode;

// Words that are capitalised often enough without being names.
const std::unordered_set<std::string>& ordinary() {
    // Entries must be lower case, since the lookup uses the lowercased word. Words of fewer than
    // four characters need no entry because the length check drops them earlier.
    static const std::unordered_set<std::string> words{
        "monday",   "tuesday",  "wednesday", "thursday", "friday",    "saturday", "sunday",    "january",
        "february", "march",    "april",     "june",     "july",      "august",   "september", "october",
        "november", "december", "today",     "tomorrow", "yesterday", "thanks",   "thank",     "hello",
        "please",   "regards",  "dear",      "best",     "okay",      "sure",     "yeah",      "what",
        "when",     "where",    "which",     "there",    "this",      "that",     "these",     "those",
        "with",     "from",     "have",      "will",     "would",     "could",    "should",    "also",
        "just",     "here",     "they",      "them",     "then",      "than",     "your",      "yours",
        "ours",     "their",    "about",     "after",    "before",    "because",  "sorry",     "great",
        "good",     "morning",  "evening",   "afternoon"};
    return words;
}

// An empty character gives 0, which is not a letter.
char32_t firstCodePoint(const std::string& character) {
    const std::u32string points = unicode::toCodePoints(character);
    return points.empty() ? 0 : points.front();
}

// The first code point decides, so a letter followed by combining marks is still a letter.
bool isLetterCharacter(const std::string& character) {
    return u_hasBinaryProperty(static_cast<UChar32>(firstCodePoint(character)), UCHAR_ALPHABETIC);
}

// Upper-case: a single code point with the Uppercase property, or cased and unchanged by upper-casing.
bool isUppercaseCharacter(const std::string& character) {
    const std::u32string points = unicode::toCodePoints(character);
    if (points.size() == 1 && u_hasBinaryProperty(static_cast<UChar32>(points[0]), UCHAR_UPPERCASE))
        return true;
    // Handles characters of several code points, such as a capital with a combining mark. Asking
    // for a cased code point keeps out digits and symbols, which upper-casing leaves unchanged
    // too.
    bool cased = false;
    for (char32_t c : points) cased = cased || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
    return cased && unicode::uppercased(character) == character;
}

// The caller sets `wordStartsSentence` with a word's first character and calls close() after its
// last one.
struct Scanner {
    std::vector<std::string> result;
    // Lowercased forms of the accepted words: after "Zurich", "ZURICH" is dropped and the first
    // spelling stays.
    std::unordered_set<std::string> seen;
    std::vector<std::string> word;  // characters of the current word
    bool wordStartsSentence = false;

    void close() {
        if (word.empty()) return;
        const std::vector<std::string> characters = std::move(word);
        word.clear();
        // Lengths count characters, not bytes.
        if (characters.size() < 4 || characters.size() > 30) return;
        std::string text;
        for (const auto& c : characters) text += c;
        const std::string lower = unicode::lowercased(text);
        if (ordinary().count(lower) != 0) return;
        // An inner capital is enough even at a sentence start, so "iPhone" is kept there, while a
        // leading capital says nothing in that place.
        bool innerCapital = false;
        for (std::size_t i = 1; i < characters.size() && !innerCapital; ++i) {
            innerCapital = isUppercaseCharacter(characters[i]);
        }
        const bool capitalised = isUppercaseCharacter(characters.front()) && !wordStartsSentence;
        if (!innerCapital && !capitalised) return;
        if (seen.insert(lower).second) result.push_back(text);
    }
};

}  // namespace

std::vector<std::string> ScreenTerms::extract(std::string_view text, int limit) {
    assert(limit >= 0);
    Scanner scanner;
    bool sentenceStartPending = true;
    for (const std::string& character : unicode::graphemes(text)) {
        if (isLetterCharacter(character)) {
            if (scanner.word.empty()) scanner.wordStartsSentence = sentenceStartPending;
            scanner.word.push_back(character);
            sentenceStartPending = false;
            continue;
        }
        scanner.close();
        // CR LF is one character and equals neither string here, so it falls through to the
        // white-space branch.
        if (character == "." || character == "!" || character == "?" || character == "\n" ||
            character == "\r") {
            sentenceStartPending = true;
        } else if (textscan::isWhitespaceCharacter(character)) {
            // White space keeps whatever came before it.
        } else if (character == "\"" || character == "'" || character == "\u201C" || character == "\u2018" ||
                   character == "(") {
            // An opening mark before a word does not stop it from starting a sentence.
        } else {
            sentenceStartPending = false;
        }
    }
    // The text may end inside a word.
    scanner.close();
    auto& found = scanner.result;
    // With 50 words found and a limit of 40, the first 10 go. A name repeated near the end keeps
    // its early place and can still be cut.
    const std::size_t keep = static_cast<std::size_t>(limit < 0 ? 0 : limit);
    if (found.size() > keep) found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(keep));
    return found;
}

}  // namespace voxtil
