#include "aurelon/tts/supertonic3/Supertonic3TextChunker.h"

#include <algorithm>

#include "aurelon/tts/shared/SynthesisText.h"
#include "aurelon/tts/supertonic3/Supertonic3Constants.h"
#include "aurelon/tts/supertonic3/Supertonic3UnicodeProcessor.h"
#include "platform/foundation/Regex.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace uni = platform::foundation::unicode;
using platform::foundation::Regex;

bool isSpaceOrNewline(char32_t c) {
    return uni::isWhitespace(c) || uni::isNewline(c);
}

std::string trim(std::string_view text) {
    return uni::trimmed(text);
}

std::int64_t length(std::string_view text) {
    return static_cast<std::int64_t>(uni::graphemeCount(text));
}

const std::vector<std::string>& abbreviations() {
    static const std::vector<std::string> list{"Dr.", "Mr.",   "Mrs.", "Ms.",   "Prof.", "Sr.",  "Jr.",
                                               "St.", "Ave.",  "Rd.",  "Blvd.", "Dept.", "Inc.", "Ltd.",
                                               "Co.", "Corp.", "etc.", "vs.",   "i.e.",  "e.g.", "Ph.D."};
    return list;
}

std::vector<std::string> splitParagraphs(std::string_view text) {
    static const Regex paragraphBreak("\\n\\s*\\n");
    std::vector<std::string> paragraphs;
    std::size_t start = 0;
    for (const auto& match : paragraphBreak.matches(text)) {
        paragraphs.emplace_back(text.substr(start, match.range().location - start));
        start = match.range().location + match.range().length;
    }
    if (start < text.size() || paragraphs.empty()) paragraphs.emplace_back(text.substr(start));
    return paragraphs;
}

std::vector<std::string> splitSentences(std::string_view text) {
    static const Regex sentenceEnd("([.!?])\\s+");
    const auto matches = sentenceEnd.matches(text);
    if (matches.empty()) return {std::string(text)};
    std::vector<std::string> sentences;
    std::size_t start = 0;
    for (const auto& match : matches) {
        const std::size_t at = match.range().location;
        // The candidate is the trimmed text since the last cut followed by the mark. A run of
        // abbreviations keeps the start in place, so the candidate is looked at where it lies rather
        // than copied: copying it for every match made such a run quadratic.
        const std::string_view before = synthesis_text::trimSpacesAndTabs(text.substr(start, at - start));
        const char mark = text[at];
        const bool abbreviation =
            std::any_of(abbreviations().begin(), abbreviations().end(), [&](const std::string& a) {
                const std::string_view stem = std::string_view(a).substr(0, a.size() - 1);
                return a.back() == mark && before.ends_with(stem);
            });
        if (abbreviation) continue;
        const std::size_t end = at + match.range().length;
        sentences.emplace_back(text.substr(start, end - start));
        start = end;
    }
    if (start < text.size()) sentences.emplace_back(text.substr(start));
    if (sentences.empty()) sentences.emplace_back(text);
    return sentences;
}

bool isNumericCharacter(const std::string& character) {
    std::size_t at = 0;
    return !character.empty() && uni::isNumeric(uni::nextCodePoint(character, at));
}

std::vector<std::string> splitAtCommas(std::string_view text) {
    const std::vector<std::string> characters = uni::graphemes(text);
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t k = 0; k < characters.size(); ++k) {
        if (characters[k] == ",") {
            const bool betweenDigits = k > 0 && k + 1 < characters.size() &&
                                       isNumericCharacter(characters[k - 1]) &&
                                       isNumericCharacter(characters[k + 1]);
            if (!betweenDigits) {
                pieces.push_back(std::move(current));
                current.clear();
                continue;
            }
        }
        current += characters[k];
    }
    pieces.push_back(std::move(current));
    return pieces;
}

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t begin = at;
        const char32_t c = uni::nextCodePoint(text, at);
        if (isSpaceOrNewline(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(begin, at - begin));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// The greedy scheme shared by the three packing steps: pieces join the current chunk while they fit;
// a piece longer than the limit goes to `oversized` (or, without one, becomes a chunk of its own).
template <class Oversized>
void pack(const std::vector<std::string>& pieces, const std::string& joiner, int maxLen,
          std::vector<std::string>& chunks, Oversized oversized, bool canSplitFurther) {
    const std::int64_t joinerLength = static_cast<std::int64_t>(joiner.size());
    std::string current;
    std::int64_t currentLength = 0;
    for (const std::string& piece : pieces) {
        const std::int64_t pieceLength = length(piece);
        if (canSplitFurther && pieceLength > maxLen) {
            const std::string done = trim(current);
            if (!done.empty()) chunks.push_back(done);
            current.clear();
            currentLength = 0;
            oversized(piece);
            continue;
        }
        if (current.empty()) {
            current = piece;
            currentLength = pieceLength;
        } else if (currentLength + pieceLength + joinerLength <= maxLen) {
            current += joiner + piece;
            currentLength += joinerLength + pieceLength;
        } else {
            chunks.push_back(current);
            current = piece;
            currentLength = pieceLength;
        }
    }
    const std::string done = trim(current);
    if (!done.empty()) chunks.push_back(done);
}

std::vector<std::string> trimmedPieces(const std::vector<std::string>& raw) {
    std::vector<std::string> pieces;
    for (const std::string& piece : raw)
        if (std::string t = trim(piece); !t.empty()) pieces.push_back(std::move(t));
    return pieces;
}

void packWords(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
    pack(
        splitWords(text), " ", maxLen, chunks, [](const std::string&) {}, false);
}

void packCommas(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
    pack(
        trimmedPieces(splitAtCommas(text)), ", ", maxLen, chunks,
        [&](const std::string& piece) { packWords(piece, maxLen, chunks); }, true);
}

void packSentences(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
    pack(
        trimmedPieces(splitSentences(text)), " ", maxLen, chunks,
        [&](const std::string& piece) { packCommas(piece, maxLen, chunks); }, true);
}

constexpr std::size_t kWindow = Supertonic3Constants::textTFixed;

// The most bytes a piece cut by characters may hold. Each character added is measured by normalising
// the whole piece, and characters the normalisation removes (emoji, decorative symbols, repeated
// quotes) let a piece that still fits the window grow without end: a long word of emoji took time in
// the square of its length. 2,048 bytes hold the window's 128 scalars four times over in any script.
constexpr std::size_t kMaxPieceBytes = 2048;

// A chunk that chunking cannot shrink, cut by characters into the longest pieces whose tagged form
// fits the window (and that stay within kMaxPieceBytes). A single character that alone overflows it
// is one piece (encoding cuts it).
void cutByCharacters(const std::string& chunk, std::string_view language, std::vector<std::string>& out) {
    const std::vector<std::string> characters = uni::graphemes(chunk);
    std::string piece;
    const auto flush = [&] {
        if (std::string t = trim(piece); !t.empty()) out.push_back(std::move(t));
        piece.clear();
    };
    for (const std::string& character : characters) {
        const std::string grown = piece + character;
        if (!piece.empty() && (grown.size() > kMaxPieceBytes ||
                               Supertonic3UnicodeProcessor::taggedScalarCount(grown, language) > kWindow)) {
            flush();
            piece = character;
        } else {
            piece = grown;
        }
    }
    flush();
}

void fitWindow(std::string_view text, std::string_view language, int maxLen, std::vector<std::string>& out) {
    for (const std::string& chunk : Supertonic3TextChunker::chunk(text, std::max(maxLen, 1))) {
        const std::size_t count = Supertonic3UnicodeProcessor::taggedScalarCount(chunk, language);
        const std::int64_t characters = length(chunk);
        if (count <= kWindow || characters <= 1) {
            out.push_back(chunk);
            continue;
        }
        std::int64_t limit = std::min<std::int64_t>(
            characters * static_cast<std::int64_t>(kWindow) / static_cast<std::int64_t>(count) - 1,
            characters - 1);
        if (limit <= 0) limit = 1;
        // Chunking again only helps when it makes the pieces shorter; otherwise cut by characters.
        const auto pieces = Supertonic3TextChunker::chunk(chunk, static_cast<int>(limit));
        const bool shrinks = std::all_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
            return length(piece) < characters;
        });
        if (!shrinks || pieces.empty()) {
            cutByCharacters(chunk, language, out);
            continue;
        }
        for (const std::string& piece : pieces) fitWindow(piece, language, static_cast<int>(limit), out);
    }
}

}  // namespace

std::vector<std::string> Supertonic3TextChunker::chunk(std::string_view text, int maxLen) {
    const std::string whole = trim(text);
    if (whole.empty()) return {};
    std::vector<std::string> chunks;
    for (const std::string& raw : splitParagraphs(whole)) {
        const std::string paragraph = trim(raw);
        if (paragraph.empty()) continue;
        if (length(paragraph) > maxLen)
            packSentences(paragraph, maxLen, chunks);
        else
            chunks.push_back(paragraph);
    }
    return chunks;
}

std::vector<std::string> Supertonic3TextChunker::chunksFittingTextWindow(std::string_view text,
                                                                         std::string_view language,
                                                                         int maxLen) {
    std::vector<std::string> out;
    fitWindow(text, language, maxLen, out);
    return out;
}

}  // namespace aurelon
