/*
 * Supplies the text operations for comparing transcript words with vocabulary terms, counting in
 * grapheme clusters where bytes would mislead. Comparisons take a byte-wise path when both texts
 * are plain ASCII and otherwise segment and compose the text first; both paths are meant to agree
 * on what a character is. The remaining helpers split, join and trim UTF-8 text by bytes or by
 * code points. The only state kept between calls is a per-thread cache of segmented texts in
 * characterSimilarity.
 */
#include "aurelon/asr/parakeet/vocabulary/VocabularyText.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "aurelon/shared/StringUtils.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::vocabtext {

namespace unicode = platform::foundation::unicode;

// Fills two parallel lists, with one extra offset at the end for the text's length. "né" gives the
// characters n and é with offsets 0, 1 and 3.
Characters::Characters(std::string_view text) {
    std::size_t offset = 0;
    for (auto& character : unicode::graphemes(text)) {
        offsets_.push_back(offset);
        // The size has to be read before the character is moved away on the next line.
        offset += character.size();
        characters_.push_back(std::move(character));
    }
    offsets_.push_back(offset);
}

bool Characters::isBoundary(std::size_t byteOffset) const {
    // Offsets ascend, as binary search needs. The closing offset is among them, so the end of the
    // text counts as a boundary too.
    return std::binary_search(offsets_.begin(), offsets_.end(), byteOffset);
}

std::size_t Characters::indexAtOrAfter(std::size_t byteOffset) const {
    const auto it = std::lower_bound(offsets_.begin(), offsets_.end(), byteOffset);
    // An offset past the end finds nothing and would give size() + 1, hence the cap. In "né", byte
    // 2 lies inside é and yields 2, which is size().
    return std::min(static_cast<std::size_t>(it - offsets_.begin()), characters_.size());
}

namespace {

// Text whose characters are its bytes: ASCII without CR (CR LF is one character).
bool isPlainAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return false;
    }
    return true;
}

std::vector<char> asciiLowercased(std::string_view text) {
    std::vector<char> out(text.begin(), text.end());
    for (char& c : out) {
        // Maps only A to Z, independent of the locale; callers have already ruled out bytes from
        // 0x80 up.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::size_t characterCount(std::string_view text) {
    return isPlainAscii(text) ? text.size() : unicode::graphemeCount(text);
}

std::vector<std::string> comparableCharacters(std::string_view text) {
    auto characters = unicode::graphemes(text);
    // Composing makes e followed by a combining acute equal to the single code point é; otherwise
    // they would count as an edit.
    for (auto& character : characters) character = unicode::nfc(character);
    return characters;
}

float characterSimilarity(std::string_view a, std::string_view b) {
    // Transcript words and terms are mostly ASCII; those need no Unicode segmentation.
    if (isPlainAscii(a) && isPlainAscii(b)) {
        const std::size_t longer = std::max(a.size(), b.size());
        if (longer == 0) return 1.0f;
        // "Kestrel" against "castrol" differs in three of seven characters once lower-cased,
        // giving 1 - 3/7, about 0.57.
        const auto distance = StringUtils::levenshteinDistance(asciiLowercased(a), asciiLowercased(b));
        return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
    }
    // A pass compares the same few words and term forms many times; segmenting them once per
    // thread keeps the Unicode path close to the ASCII one. Elements of the map stay where they
    // are while it grows, so both references hold until the next call.
    thread_local std::unordered_map<std::string, std::vector<std::string>> prepared;
    // Emptying the cache is done before either reference is taken; clearing it between the two
    // lookups below would leave the first one dangling. The size can pass the limit by the two
    // entries a call may add.
    if (prepared.size() > 4096) prepared.clear();
    auto charactersOf = [](std::string_view text) -> const std::vector<std::string>& {
        auto [it, inserted] = prepared.try_emplace(std::string(text));
        // Segmentation runs only for a text not seen before on this thread. The key is the text as
        // given, so spellings that differ in case are cached separately.
        if (inserted) it->second = comparableCharacters(unicode::lowercased(text));
        return it->second;
    };
    const auto& left = charactersOf(a);
    const auto& right = charactersOf(b);
    const std::size_t longer = std::max(left.size(), right.size());
    if (longer == 0) return 1.0f;
    const auto distance = StringUtils::levenshteinDistance(left, right);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

std::size_t characterDistance(std::string_view a, std::string_view b) {
    if (isPlainAscii(a) && isPlainAscii(b)) {
        return StringUtils::levenshteinDistance(std::vector<char>(a.begin(), a.end()),
                                                std::vector<char>(b.begin(), b.end()));
    }
    return StringUtils::levenshteinDistance(comparableCharacters(a), comparableCharacters(b));
}

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    // Start may equal the size after a trailing blank; that last round finds no blank, adds no
    // word and leaves the loop.
    while (start <= text.size()) {
        const std::size_t found = text.find(' ', start);
        const std::size_t stop = found == std::string_view::npos ? text.size() : found;
        // Skips the empty pieces from doubled, leading or trailing blanks: " a  b " gives a and b.
        // Tabs and line breaks do not separate words here.
        if (stop > start) words.emplace_back(text.substr(start, stop - start));
        if (found == std::string_view::npos) break;
        start = found + 1;
    }
    return words;
}

std::string joinWords(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += separator;
        out += words[i];
    }
    return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test must come first, since the unsigned subtraction would wrap for a suffix longer
    // than the text.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string straightenApostrophes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The typographic apostrophe takes three bytes in UTF-8. Two are skipped here and the
        // third by the loop's own increment.
        if (text.compare(i, 3, "\u2019") == 0) {
            out += '\'';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string lettersAndDigits(std::string_view text) {
    std::string out;
    for (const auto& character : unicode::graphemes(text)) {
        // The first code point decides for the whole character, so combining marks stay with their
        // letter.
        const char32_t first = unicode::toCodePoints(character).front();
        if (unicode::isLetter(first) || unicode::isNumeric(first)) out += character;
    }
    return out;
}

std::string withoutPossessive(std::string_view form) {
    // "kestrel's" becomes "kestrel", while "drivers'" keeps its s and becomes "drivers". Only the
    // straight apostrophe matches, so typographic ones must be straightened beforehand.
    if (endsWith(form, "'s")) return std::string(form.substr(0, form.size() - 2));
    if (endsWith(form, "s'")) return std::string(form.substr(0, form.size() - 1));
    return std::string(form);
}

bool containsAlphanumeric(std::string_view text) {
    for (char32_t c : unicode::toCodePoints(text)) {
        if (unicode::isAlphanumeric(c)) return true;
    }
    return false;
}

}  // namespace aurelon::vocabtext
