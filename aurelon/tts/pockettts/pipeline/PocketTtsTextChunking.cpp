/*
 * Cuts text into chunks that leave room in the model's cache for the voice and the estimated audio
 * frames, and prepares chunk text for speaking. chunkTextWithMetadata cleans the text and tries it
 * whole, then goes down in steps: sentences, clauses, runs of words. It then packs neighbouring
 * pieces together again. Each step judges size with fits, which measures the text as normalizeText
 * would return it, so a change to normalisation also moves the cuts. The remaining functions work
 * out token budgets and frame estimates and look up token embeddings. Nothing is kept between
 * calls but constant tables and the logger.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsTextChunking.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsBundle.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"
#include "aurelon/tts/pockettts/tokenizer/SentencePieceTokenizer.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::PocketTtsSynthesizer {
namespace {

namespace unicode = platform::foundation::unicode;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// ---------------------------------------------------------------------------------------------------
// Scalars and characters of valid UTF-8.

// The text itself when it is valid UTF-8, else a copy with each bad byte as U+FFFD; everything below
// reads only valid UTF-8.
std::string validUtf8(std::string_view text) {
    if (unicode::isValidUtf8(text)) return std::string(text);
    return unicode::fromCodePoints(unicode::toCodePoints(text));
}

// The scalar starting at byte `at` of valid UTF-8; `at` moves past it.
char32_t nextScalar(std::string_view s, std::size_t& at) {
    // Needs at < s.size(). The lead byte gives the length and its own payload bits, and each
    // following byte adds six more: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9, which is "é".
    const auto lead = static_cast<unsigned char>(s[at]);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t c = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (int k = 1; k < length && at + static_cast<std::size_t>(k) < s.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[at + static_cast<std::size_t>(k)]) & 0x3F);
    at += static_cast<std::size_t>(length);
    return c;
}

// The scalar ending at byte `end` of valid UTF-8; `end` moves to its start.
char32_t previousScalar(std::string_view s, std::size_t& end) {
    // Needs end > 0. Steps back over continuation bytes (10xxxxxx) to the lead byte, then decodes
    // forwards from there.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t at = start;
    const char32_t c = nextScalar(s, at);
    end = start;
    return c;
}

bool isSpaceScalar(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return unicode::isWhitespace(c);
}

bool isLetterScalar(char32_t c) {
    // Setting bit 0x20 folds ASCII capitals onto small letters, so one range test covers both
    // cases: 'Q' (0x51) becomes 'q' (0x71), while '[' becomes '{' and falls outside.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return unicode::isLetter(c);
}

bool isDigitScalar(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return unicode::isDecimalDigit(c);
}

// Scalars that belong to the character before them: combining marks and joiners.
bool extendsCharacter(char32_t c) {
    // Unicode has no combining marks below U+0300, so the common Latin text skips the table
    // lookup.
    if (c < 0x300) return false;
    return c == 0x200C || c == 0x200D || unicode::isMark(c);
}

// One user-perceived character: a scalar with the marks and joiners that follow it.
struct Character {
    std::size_t begin = 0;
    std::size_t end = 0;
    char32_t first = 0;
    bool single = true;  // no marks follow the first scalar

    // False for a scalar that carries marks, so a punctuation sign with a combining mark counts as
    // ordinary text and cuts nothing.
    bool is(char32_t c) const { return single && first == c; }
};

Character characterAt(std::string_view s, std::size_t at) {
    Character ch;
    ch.begin = at;
    ch.first = nextScalar(s, at);
    while (at < s.size()) {
        // Looks one scalar ahead and moves on only if it belongs to this character: "e" followed
        // by U+0301 becomes one character of three bytes with first 'e' and single false.
        std::size_t next = at;
        const char32_t c = nextScalar(s, next);
        if (!extendsCharacter(c)) break;
        ch.single = false;
        at = next;
    }
    ch.end = at;
    return ch;
}

// ---------------------------------------------------------------------------------------------------
// Character and word sets.

bool isClosingPunctuation(char32_t c) {
    // The straight quotes are in this set and in the opening one, because their form does not tell
    // which side they stand on.
    switch (c) {
        case U'"':
        case U'\'':
        case U')':
        case U']':
        case U'\u00BB':
        case U'\u201D':
        case U'\u2019':
            return true;
        default:
            return false;
    }
}

bool isOpeningPunctuation(char32_t c) {
    switch (c) {
        case U'"':
        case U'\'':
        case U'(':
        case U'[':
        case U'\u00AB':
        case U'\u201C':
        case U'\u2018':
            return true;
        default:
            return false;
    }
}

bool isSentenceEnd(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?';
}

// The ellipsis counts as a finished ending for withTerminalPunctuation, but splitSentences tests
// isSentenceEnd and so does not cut at it. clauseParts can cut there when a space follows.
bool isTerminalMark(char32_t c) {
    return isSentenceEnd(c) || c == U'\u2026';
}

bool isSoftEnd(char32_t c) {
    switch (c) {
        case U',':
        case U';':
        case U':':
        case U'\u2014':
        case U'\u2013':
        case U'-':
            return true;
        default:
            return false;
    }
}

// Entries are lower case and lack the final period, as isAbbreviationOrInitial looks them up that
// way. The views point at string literals, so they stay valid; an entry longer than 8 bytes would
// not be found, because longer words are turned away before the lookup.
const std::unordered_set<std::string_view>& abbreviations() {
    static const std::unordered_set<std::string_view> words{
        "dr",   "mr",   "mrs",  "ms",   "prof",   "sr",  "jr",  "st",  "vs",  "etc", "inc", "ltd", "co",
        "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt", "cpl", "pvt",
        "capt", "lt",   "col",  "maj",  "cmdr",   "adm", "rev", "sen", "rep", "e.g", "i.e"};
    return words;
}

const std::unordered_set<std::string_view>& frenchAbbreviations() {
    static const std::unordered_set<std::string_view> words{
        "m",   "mm",  "mme",  "mmes", "mlle", "mlles", "mtre", "mtres", "dr",  "drs", "pr",   "prs", "me",
        "mes", "st",  "ste",  "sts",  "stes", "etc",   "cf",   "ibid",  "op",  "cit", "ndlr", "nb",  "p",
        "pp",  "vol", "chap", "tome", "fig",  "av",    "bd",   "bld",   "rte", "no",  "nos"};
    return words;
}

// ---------------------------------------------------------------------------------------------------
// Text helpers.

std::string_view trimmingSpacesAndTabs(std::string_view s) {
    // The result is a view into the argument and must not outlive it; blank input gives an empty
    // view.
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The pieces of a split on " ", empty pieces dropped.
std::vector<std::string_view> spaceWords(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < s.size()) {
        // When no further space is found, find returns npos and min turns it into the end of the
        // text. The words are views into s, so the text must outlive them.
        const std::size_t end = std::min(s.find(' ', at), s.size());
        if (end > at) words.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// Splits at the ASCII space alone, so "a\tb" is one word here and two for whitespaceWordCount. It
// compares bytes and therefore also takes text that is not valid UTF-8.
std::size_t spaceWordCount(std::string_view s) {
    std::size_t count = 0;
    bool inWord = false;
    for (char c : s) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

std::size_t whitespaceWordCount(std::string_view s) {
    std::size_t count = 0;
    bool inWord = false;
    for (std::size_t at = 0; at < s.size();) {
        if (isSpaceScalar(nextScalar(s, at))) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

std::string lowercasedWord(std::string_view word) {
    if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(word);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return unicode::lowercased(word);
}

// Trimmed of white space at both ends; typographic quotes made ASCII; for french24L guillemets made
// double quotes and no-break spaces spaces; every run of white space one space. One pass: each of
// these steps leaves the others' input unchanged.
std::string cleaned(std::string_view text, PocketTtsLanguage language) {
    const std::string valid = validUtf8(text);
    const bool french = language == PocketTtsLanguage::french24L;
    std::string out;
    out.reserve(valid.size());
    bool pendingSpace = false;
    for (std::size_t at = 0; at < valid.size();) {
        char32_t c = nextScalar(valid, at);
        if (c == U'\u2018' || c == U'\u2019') c = U'\'';
        if (c == U'\u201C' || c == U'\u201D') c = U'"';
        if (french && (c == U'\u00AB' || c == U'\u00BB')) c = U'"';
        if (isSpaceScalar(c)) {
            // A space is only noted here and written before the next visible scalar. That drops
            // white space at both ends and shrinks runs: "  a \n b " becomes "a b".
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        unicode::appendUtf8(out, c);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Fitting.

struct Limits {
    const SentencePieceTokenizer& tokenizer;
    // The hard budget. A smaller preferred budget is kept apart in chunkTextWithMetadata, as it
    // steers packing but does not force a sentence to be split.
    int maxTokens;
    std::optional<int> voiceCachePosition;
    PocketTtsLanguage language;
    int cacheLen;
};

std::int64_t tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    return static_cast<std::int64_t>(tokenizer.encode(text).size());
}

bool fits(const Limits& limits, std::string_view text, bool isMidSentence = false) {
    // The text is counted after normalisation, because an added period or a capital letter can
    // change the number of tokens.
    const std::string normalized = normalizeText(text, isMidSentence, limits.language).text;
    const std::int64_t tokens = tokenCount(limits.tokenizer, normalized);
    if (tokens > limits.maxTokens) return false;
    if (!limits.voiceCachePosition) return true;
    // Voice, text and estimated audio share one cache. With the voice at 126, 40 tokens and 20
    // words the sum is 126 + 40 + 150 = 316, which fits a cache of 512. The 64-bit sum cannot
    // overflow on large int values.
    return static_cast<std::int64_t>(*limits.voiceCachePosition) + tokens +
               estimateRequiredCacheFrames(normalized) <=
           limits.cacheLen;
}

std::string joinedWords(const std::vector<std::string_view>& words, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t k = begin; k < end; ++k) {
        if (k > begin) out.push_back(' ');
        out.append(words[k]);
    }
    return out;
}

// Whether a text ends in a decimal number, maybe followed by characters that are not word characters:
// the pattern \d[.,]\d+\W*$, which has exactly one way to match, read from the end.
bool endsWithDecimal(std::string_view s) {
    const auto isWordScalar = [](char32_t c) {
        return isLetterScalar(c) || isDigitScalar(c) || c == U'_' || c == 0x200C || c == 0x200D ||
               (c >= 0x80 && unicode::isMark(c));
    };
    // Reads backwards in three steps: skip what is not a word character, count digits, then
    // require a separator with a digit before it. "costs 3.50," skips the comma, takes "50", then
    // finds "." and "3", so it matches; "v2" fails at the "v".
    std::size_t end = s.size();
    char32_t c = 0;
    while (end > 0) {
        std::size_t at = end;
        c = previousScalar(s, at);
        if (isWordScalar(c)) break;
        end = at;
    }
    std::size_t digits = 0;
    while (end > 0) {
        std::size_t at = end;
        c = previousScalar(s, at);
        if (!isDigitScalar(c)) break;
        end = at;
        ++digits;
    }
    if (digits == 0 || end == 0) return false;
    c = previousScalar(s, end);
    if (c != U'.' && c != U',') return false;
    return end > 0 && isDigitScalar(previousScalar(s, end));
}

// The last space-separated word of `sentence` (trimmed of spaces and tabs) without its final period.
std::string_view lastWordBeforePeriod(std::string_view sentence) {
    // The text must end in a period, apart from spaces and tabs after it, since one byte is
    // removed unchecked. splitSentences calls this just after appending one. "Ask Dr." gives "Dr".
    std::string_view w = sentence.substr(0, sentence.find_last_not_of(" \t") + 1);
    w.remove_suffix(1);  // the period
    const std::size_t last = w.find_last_not_of(' ');
    if (last == std::string_view::npos) return {};
    w = w.substr(0, last + 1);
    const std::size_t space = w.rfind(' ');
    if (space != std::string_view::npos) return w.substr(space + 1);
    return trimmingSpacesAndTabs(w);
}

bool isAbbreviationOrInitial(std::string_view word, const std::unordered_set<std::string_view>& known) {
    if (word.empty()) return false;
    // A word made of one capital letter is taken as an initial, as in "J. Smith"; marks on the
    // letter do not matter, as the whole character is measured.
    const Character first = characterAt(word, 0);
    if (first.end == word.size() && unicode::isUppercaseLetter(first.first)) return true;
    // No abbreviation takes more than 8 bytes, so long words are not lower-cased just to miss.
    return word.size() <= 8 && known.contains(lowercasedWord(word));
}

}  // namespace

// -------------------------------------------------------------------------------------------------------

std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             int maxTokens, std::optional<int> preferredMaxTokens,
                                             std::optional<int> voiceCachePosition,
                                             PocketTtsLanguage language, int cacheLen) {
    // limit is the soft budget for the whole text and for packing, while fits applies maxTokens.
    // With 50 and a preferred 30, a sentence of 40 tokens is not split, but nothing is packed onto
    // it.
    const int limit = preferredMaxTokens ? std::min(maxTokens, *preferredMaxTokens) : maxTokens;
    const Limits limits{tokenizer, maxTokens, voiceCachePosition, language, cacheLen};
    const std::string clean = cleaned(text, language);
    if (tokenCount(tokenizer, clean) <= limit && fits(limits, clean)) return {{clean, false}};

    std::vector<TextChunk> pieces;
    for (std::string& sentence : splitSentences(clean, language)) {
        if (fits(limits, sentence)) {
            pieces.push_back({std::move(sentence), false});
            continue;
        }
        // The first part of a split sentence keeps false, like a whole sentence, so it is still
        // capitalised and given an ending; the later parts are marked as mid-sentence and left as
        // they are.
        bool first = true;
        for (std::string& part :
             splitOversizedSentence(sentence, tokenizer, maxTokens, voiceCachePosition, language, cacheLen)) {
            pieces.push_back({std::move(part), !first});
            first = false;
        }
    }
    // Text without a sentence, such as an empty one, still yields one chunk, so the result is not
    // empty and pieces.front() below is valid.
    if (pieces.empty()) return {{clean, false}};

    // Greedy packing; a piece of a split sentence joins only other pieces of split sentences, so a
    // chunk never starts with a whole sentence and goes on mid-sentence.
    std::vector<TextChunk> chunks;
    TextChunk current = std::move(pieces.front());
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        TextChunk& piece = pieces[k];
        // Comparing the flags of neighbours sets the groups. For a sentence A, a sentence split
        // into b1, b2, b3, and a sentence C, the flags are false, false, true, true, false, so A
        // may join b1 and b2 may join b3, while C starts a new chunk.
        if (piece.isMidSentence == current.isMidSentence) {
            std::string candidate = current.text + " " + piece.text;
            if (tokenCount(tokenizer, candidate) <= limit && fits(limits, candidate, current.isMidSentence)) {
                current.text = std::move(candidate);
                continue;
            }
        }
        chunks.push_back(std::move(current));
        current = std::move(piece);
    }
    chunks.push_back(std::move(current));
    return chunks;
}

std::vector<TextChunk> speakableChunks(std::vector<TextChunk> chunks, PocketTtsLanguage language) {
    // Tests the normalised form, because a chunk such as "," holds text but normalises to nothing.
    // Mid-sentence chunks are merely cleaned, so a lone comma there is kept. The result can be
    // empty.
    std::erase_if(chunks, [&](const TextChunk& chunk) {
        return normalizeText(chunk.text, chunk.isMidSentence, language).text.empty();
    });
    return chunks;
}

std::vector<std::string> splitSentences(std::string_view input, PocketTtsLanguage language) {
    const auto& known = language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
    const std::string text = validUtf8(input);
    const std::string_view s = text;
    std::vector<std::string> sentences;
    std::string current;
    const auto finish = [&] {
        // Blank remains between two sentences are dropped. The call after the loop also picks up a
        // last sentence that has no end mark.
        const std::string_view sentence = trimmingSpacesAndTabs(current);
        if (!sentence.empty()) sentences.emplace_back(sentence);
        current.clear();
    };

    for (std::size_t at = 0; at < s.size();) {
        const Character ch = characterAt(s, at);
        at = ch.end;
        current.append(s.substr(ch.begin, ch.end - ch.begin));
        if (!ch.single || !isSentenceEnd(ch.first)) continue;
        std::optional<Character> next;
        if (at < s.size()) next = characterAt(s, at);
        // A run such as "?!" or "..." ends after its last mark.
        if (next && next->single && isSentenceEnd(next->first)) continue;
        // A period inside a number or word ("3.14", "e.g") or after an abbreviation or an initial does not
        // end the sentence. The cheap test comes first, and the word is found from the end, so long
        // sentences are not scanned again at every period.
        if (ch.first == U'.' && ((next && (isLetterScalar(next->first) || isDigitScalar(next->first))) ||
                                 isAbbreviationOrInitial(lastWordBeforePeriod(current), known)))
            continue;
        // Closing quotes and brackets straight after the mark go with the sentence they close: in
        // "(Go!) Then" the bracket stays with "(Go!". After a space the loop stops, so an opening
        // quote goes to the next sentence.
        while (at < s.size()) {
            const Character closing = characterAt(s, at);
            if (!closing.single || !isClosingPunctuation(closing.first)) break;
            current.append(s.substr(closing.begin, closing.end - closing.begin));
            at = closing.end;
        }
        finish();
    }
    finish();
    return sentences;
}

std::vector<ClausePart> clauseParts(std::string_view input) {
    const std::string text = validUtf8(input);
    const std::string_view s = text;
    std::vector<ClausePart> parts;
    std::string current;
    char32_t currentFirst = 0, currentLast = 0;
    bool pendingSpace = false;
    // Holds, for each bracket still open, whether a space came before it. Round and square
    // brackets share the stack without being matched by kind.
    std::vector<bool> brackets;

    const auto flush = [&] {
        // Trimming loses the spaces between parts, so spaced records whether one stood before the
        // part, either at its own start or at the end of what was flushed before. A blank
        // remainder makes no part but passes its space on: "Yes, (he said) no" gives "Yes,", "(he
        // said)" and "no", the last two spaced.
        const std::string_view t = trimmingSpacesAndTabs(current);
        if (!t.empty()) {
            parts.push_back({std::string(t), pendingSpace || isSpaceScalar(currentFirst)});
            pendingSpace = isSpaceScalar(currentLast);
        } else {
            pendingSpace = pendingSpace || !current.empty();
        }
        current.clear();
    };

    std::optional<Character> previous;
    for (std::size_t at = 0; at < s.size();) {
        const Character ch = characterAt(s, at);
        at = ch.end;
        std::optional<Character> next;
        if (at < s.size()) next = characterAt(s, at);
        const bool prevSpace = previous && previous->is(U' ');
        const bool nextSpace = next && next->is(U' ');
        // A character with marks becomes 0, which matches none of the signs tested below.
        const char32_t c = ch.single ? ch.first : 0;

        if (c == U'(' || c == U'[') {
            brackets.push_back(prevSpace);
            // A bracket group after a space starts a part of its own.
            if (prevSpace) flush();
        }
        if (current.empty()) currentFirst = ch.first;
        currentLast = ch.first;
        current.append(s.substr(ch.begin, ch.end - ch.begin));

        if (c == U'\u2013' || c == U'-') {
            // A spaced dash ends a clause; a hyphen inside a word (well-known) does not.
            if (prevSpace && nextSpace) flush();
        } else if (c == U')' || c == U']') {
            // A closing bracket without an opening one is plain text. A group ends its part when a
            // space stood before it and another follows, so "word(s) here" is not cut.
            if (!brackets.empty()) {
                const bool opensAfterSpace = brackets.back();
                brackets.pop_back();
                if (opensAfterSpace && nextSpace) flush();
            }
        } else if (c == U'\u2026') {
            if (nextSpace) flush();
        } else if (c == U',') {
            // A comma between digits (1,000) stays inside its number.
            const bool betweenDigits =
                previous && next && isDigitScalar(previous->first) && isDigitScalar(next->first);
            if (!betweenDigits) flush();
        } else if (c == U';' || c == U':' || c == U'\u2014') {
            flush();
        }
        previous = ch;
    }
    flush();
    return parts;
}

std::vector<ClausePart> keepingDecimalEndsWithNext(std::vector<ClausePart> parts,
                                                   const std::function<bool(const std::string&)>& fits) {
    std::vector<ClausePart> out;
    out.reserve(parts.size());
    for (ClausePart& part : parts) {
        // Looks at the last part already written, so several parts can merge in a row. "It costs
        // 3.50," followed by "not 4" becomes "It costs 3.50, not 4" if that fits; otherwise the
        // parts stay separate.
        if (!out.empty() && endsWithDecimal(out.back().text)) {
            std::string candidate = out.back().text + (part.spaced ? " " : "") + part.text;
            if (fits(candidate)) {
                out.back().text = std::move(candidate);
                continue;
            }
        }
        out.push_back(std::move(part));
    }
    return out;
}

std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                const SentencePieceTokenizer& tokenizer, int maxTokens,
                                                std::optional<int> voiceCachePosition,
                                                PocketTtsLanguage language, int cacheLen) {
    const Limits limits{tokenizer, maxTokens, voiceCachePosition, language, cacheLen};
    const auto parts = keepingDecimalEndsWithNext(
        clauseParts(sentence), [&](const std::string& text) { return fits(limits, text); });
    std::vector<std::string> result;
    std::string current;
    for (const ClausePart& part : parts) {
        // Clauses are gathered for as long as the result fits, with a space put back only where
        // the sentence had one.
        std::string candidate = current.empty() ? part.text : current + (part.spaced ? " " : "") + part.text;
        if (fits(limits, candidate)) {
            current = std::move(candidate);
            continue;
        }
        if (!current.empty()) result.push_back(std::move(current));
        current.clear();
        // The clause did not fit after the text gathered so far; it may still fit by itself and
        // then starts the next piece. If not, it is cut between words, and current stays empty, so
        // the next clause is not joined to those runs.
        if (fits(limits, part.text)) {
            current = part.text;
        } else {
            for (std::string& piece : splitAtWordBoundaries(part.text, tokenizer, maxTokens,
                                                            voiceCachePosition, language, cacheLen))
                result.push_back(std::move(piece));
        }
    }
    if (!current.empty()) result.push_back(std::move(current));
    // A blank sentence has no parts; it is handed back, so the caller gets at least one piece.
    if (result.empty()) result.push_back(validUtf8(sentence));
    return result;
}

std::vector<std::string> splitAtWordBoundaries(std::string_view input,
                                               const SentencePieceTokenizer& tokenizer, int maxTokens,
                                               std::optional<int> voiceCachePosition,
                                               PocketTtsLanguage language, int cacheLen) {
    const std::string text = validUtf8(input);
    const auto words = spaceWords(text);
    const std::size_t n = words.size();
    // There is no space to cut at, so a single word comes back whole even when it is over the
    // budget.
    if (n < 2) return {text};
    const Limits limits{tokenizer, maxTokens, voiceCachePosition, language, cacheLen};
    const auto fitsRun = [&](std::size_t begin, std::size_t end) {
        return fits(limits, joinedWords(words, begin, end));
    };
    const auto valid = [&](std::size_t begin, std::size_t end) {
        return end - begin == 1 || fitsRun(begin, end);
    };

    // Backward greedy: the fewest runs, the longest ones at the end. bounds runs from n down to 0.
    std::vector<std::size_t> bounds{n};
    for (std::size_t end = n; end > 0;) {
        // start stays 0 when all the runs tried fit, which ends the outer loop. The first run
        // tested has two words, since a single word cannot be cut and is accepted untested. Ten
        // words with room for four in a run give the bounds 10, 6, 2, 0.
        std::size_t start = 0;
        if (end > 1) {
            for (std::size_t tryStart = end - 1; tryStart-- > 0;) {
                if (!fitsRun(tryStart, end)) {
                    start = tryStart + 1;
                    break;
                }
            }
        }
        bounds.push_back(start);
        end = start;
    }
    const std::size_t runs = bounds.size() - 1;
    if (runs == 1) return {text};

    // Running token totals of the words encoded one by one. Encoding joined words may give other
    // counts, so these totals only guide the balance, and fitsRun decides what is allowed.
    std::vector<std::int64_t> prefix(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + tokenCount(tokenizer, words[k]);

    // Balanced cuts: each cut as near the even share of the remaining tokens as the greedy bounds and
    // the fit allow.
    std::vector<std::size_t> cuts;
    std::size_t from = 0;
    for (std::size_t run = 0; run + 1 < runs; ++run) {
        // lower is the earliest cut after which the greedy runs still cover the rest in the runs
        // left; upper leaves a word for each of those. With the bounds 10, 6, 2, 0 and one token
        // per word, the first cut lies in 2 to 8, aims at 10 / 3 and becomes 3. The second lies in
        // 6 to 9, aims at 3.5 and becomes 6. The runs have 3, 3 and 4 words instead of 2, 4 and 4.
        const std::size_t lower = std::max(bounds[runs - 1 - run], from + 1);
        const std::size_t upper = n - (runs - 1 - run);
        const double target = static_cast<double>(prefix[n] - prefix[from]) / static_cast<double>(runs - run);
        const auto distance = [&](std::size_t cut) {
            return std::abs(static_cast<double>(prefix[cut] - prefix[from]) - target);
        };
        // The cut moves right while that brings it nearer the target, then back until its run
        // fits. It can stop at lower without the run there being tested, and the last run is not
        // tested here either; the check below covers both.
        std::size_t cut = lower;
        while (cut < upper && distance(cut + 1) < distance(cut)) ++cut;
        while (cut > lower && !fitsRun(from, cut)) --cut;
        cuts.push_back(cut);
        from = cut;
    }
    cuts.push_back(n);

    bool allValid = true;
    for (std::size_t k = 0, begin = 0; k < cuts.size() && allValid; begin = cuts[k++])
        allValid = valid(begin, cuts[k]);
    if (!allValid) {
        // Forward greedy instead: each run as long as it fits.
        cuts.clear();
        for (std::size_t begin = 0; begin < n;) {
            std::size_t next = n;
            // A last word standing alone needs no test and takes next = n. Otherwise the first end
            // that does not fit closes the run one word earlier, so a run has at least one word
            // and the loop moves on.
            if (begin + 1 < n) {
                for (std::size_t end = begin + 2; end <= n; ++end) {
                    if (!fitsRun(begin, end)) {
                        next = end - 1;
                        break;
                    }
                }
            }
            cuts.push_back(next);
            begin = next;
        }
    }

    std::vector<std::string> segments;
    for (std::size_t k = 0, begin = 0; k < cuts.size(); begin = cuts[k++])
        segments.push_back(joinedWords(words, begin, cuts[k]));

    // A lone last word takes the word before it when both runs still fit.
    if (segments.size() >= 2) {
        // "a b c" and "d" become "a b" and "c d". The run before must have two words or more, or
        // it would be left empty.
        const auto last = spaceWords(segments.back());
        const auto before = spaceWords(segments[segments.size() - 2]);
        if (last.size() == 1 && before.size() >= 2) {
            const std::string newBefore = joinedWords(before, 0, before.size() - 1);
            const std::string newLast = std::string(before.back()) + " " + std::string(last.front());
            if (fits(limits, newBefore) && fits(limits, newLast)) {
                segments[segments.size() - 2] = newBefore;
                segments.back() = newLast;
            }
        }
    }
    return segments;
}

NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language) {
    std::string out = cleaned(text, language);
    if (!isMidSentence) {
        // Steps over opening quotes and brackets to reach the first letter, so "(hello" becomes
        // "(Hello". If another kind of character comes first, such as a digit, the text keeps its
        // case.
        std::size_t at = 0;
        while (at < out.size()) {
            const Character ch = characterAt(out, at);
            if (!ch.single || !isOpeningPunctuation(ch.first)) break;
            at = ch.end;
        }
        if (at < out.size()) {
            const Character ch = characterAt(out, at);
            if (isLetterScalar(ch.first)) {
                const std::string_view character = std::string_view(out).substr(ch.begin, ch.end - ch.begin);
                std::string upper;
                if (ch.single && ch.first < 0x80)
                    upper.push_back(static_cast<char>(
                        ch.first >= 'a' && ch.first <= 'z' ? ch.first - 'a' + 'A' : ch.first));
                else
                    upper = unicode::uppercased(character);  // may be longer: "ß" becomes "SS"

                out.replace(ch.begin, ch.end - ch.begin, upper);
            }
        }
        out = withTerminalPunctuation(out);
    }
    // Counted before out is moved into the result, as it could not be read afterwards.
    // Mid-sentence chunks get the long-text value however short they are.
    const bool shortStart =
        !isMidSentence && spaceWordCount(out) < PocketTtsConstants::shortTextWordThreshold;
    return {std::move(out),
            shortStart ? PocketTtsConstants::shortTextPadFrames : PocketTtsConstants::longTextExtraFrames};
}

std::string withTerminalPunctuation(std::string_view input) {
    // Every mark tested here is a character of one scalar that never carries marks, so testing the
    // last scalar tests the last character.
    const std::string text = validUtf8(input);
    const std::string_view s = text;
    // coreEnd is the end of the text without trailing spaces and closing quotes or brackets, so
    // the mark inside them is judged: "(Stop.)" is already finished and stays unchanged, while
    // "(Stop)" becomes "(Stop).".
    std::size_t coreEnd = s.size();
    while (coreEnd > 0) {
        std::size_t at = coreEnd;
        const char32_t c = previousScalar(s, at);
        if (c != U' ' && !isClosingPunctuation(c)) break;
        coreEnd = at;
    }
    // Text made up of spaces and closing signs has nothing to end and is returned as it came.
    if (coreEnd == 0) return text;
    std::size_t lastStart = coreEnd;
    const char32_t last = previousScalar(s, lastStart);
    if (isTerminalMark(last)) return text;
    if (!isSoftEnd(last)) return text + ".";

    // Drops the whole run of soft ends and spaces, not just the last sign. "(Wait, -)" is
    // shortened to "(Wait", gets its period, and the loop below puts the bracket back: "(Wait.)".
    std::size_t shortened = coreEnd;
    while (shortened > 0) {
        std::size_t at = shortened;
        const char32_t c = previousScalar(s, at);
        if (c != U' ' && !isSoftEnd(c)) break;
        shortened = at;
    }
    // Nothing but soft ends, as in "-,": the empty result is what lets speakableChunks drop the
    // chunk.
    if (shortened == 0) return {};
    std::string out(s.substr(0, shortened));
    out.push_back('.');
    // Closing quotes and brackets after the dropped soft end stay after the period.
    for (std::size_t at = shortened; at < s.size();) {
        const std::size_t start = at;
        if (isClosingPunctuation(nextScalar(s, at))) out.append(s.substr(start, at - start));
    }
    return out;
}

int effectiveMaxTokensPerChunk(int requested, int voiceCachePosition, int cacheLen) {
    if (requested < 1)
        throw PocketTTSError::processingFailed("PocketTTS maxTokensPerChunk must be greater than zero");
    if (voiceCachePosition < 0)
        throw PocketTTSError::processingFailed("PocketTTS voice cache position cannot be negative");
    // One position is kept back beyond the voice's own. With a cache of 512 and the voice at 126
    // the room is 385, so a request of 50 stays 50 and one of 400 becomes 385. At position 511 the
    // room is 0 and the call fails.
    const std::int64_t room = static_cast<std::int64_t>(cacheLen) - voiceCachePosition - 1;
    if (room > 0) return static_cast<int>(std::min<std::int64_t>(room, requested));
    throw PocketTTSError::processingFailed(
        "PocketTTS voice conditioning uses " + std::to_string(voiceCachePosition) + " of " +
        std::to_string(cacheLen) + " cache positions, leaving too little room for generation");
}

int voiceCachePosition(const PocketTtsVoiceData& voice) {
    // Without a snapshot, a prompt takes one position more than its length, so 125 gives 126; no
    // prompt gives 0. With a snapshot, the layer furthest along decides, and cacheSeqLen is used
    // when it has no layers.
    if (!voice.cacheSnapshot) return voice.promptLength <= 0 ? 0 : voice.promptLength + 1;
    const auto& layers = voice.cacheSnapshot->layers;
    if (layers.empty()) return voice.cacheSnapshot->cacheSeqLen;
    std::int64_t largest = std::numeric_limits<std::int64_t>::min();
    for (const auto& layer : layers) largest = std::max(largest, layer.offset);
    // Offsets come from voice files; out-of-range ones saturate, so the budget check refuses them.
    return static_cast<int>(
        std::clamp<std::int64_t>(largest, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int estimateRequiredCacheFrames(std::string_view text) {
    // Frames last 80 ms, which makes 12.5 a second. Ten words give (5 + 2) * 12.5 = 87.5, rounded
    // up to 88; empty text gives 25. The text is made valid first because the word count decodes
    // scalars.
    const auto words = static_cast<double>(whitespaceWordCount(validUtf8(text)));
    return std::max(1, static_cast<int>(std::ceil((words * 0.5 + 2.0) * 12.5)));
}

int estimateMaxFrames(std::string_view text) {
    // More generous per word than estimateRequiredCacheFrames and rounded down: one word gives
    // 37.5, so 37, and ten words give 150, where the other function gives 88.
    const auto words = static_cast<double>(spaceWordCount(text));
    return static_cast<int>((words + 2.0) * 12.5);
}

std::vector<float> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants) {
    constexpr auto width = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
    const auto& table = constants.textEmbedTable;
    // The division drops an incomplete row at the end of the table, so the copy below stays inside
    // it.
    const std::size_t rows = table.size() / width;
    std::vector<float> out;
    if (ids.empty()) return out;
    // No row to clamp to: refuse rather than read before the table.
    if (rows == 0) throw PocketTTSError::processingFailed("PocketTTS text embedding table has no rows");
    out.reserve(ids.size() * width);
    for (const int id : ids) {
        std::size_t row = 0;
        if (id >= 0 && static_cast<std::size_t>(id) < rows) {
            row = static_cast<std::size_t>(id);
        } else {
            logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                             "), clamping");
            // A negative ID takes the first row and one that is too large the last: with 4000
            // rows, -1 uses row 0 and 4000 uses row 3999. The output thus still has one row per
            // ID.
            row = id < 0 ? 0 : rows - 1;
        }
        out.insert(out.end(), table.begin() + static_cast<std::ptrdiff_t>(row * width),
                   table.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
    }
    return out;
}

}  // namespace aurelon::PocketTtsSynthesizer
