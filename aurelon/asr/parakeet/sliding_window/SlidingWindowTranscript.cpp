/*
 * Keeps a growing transcript as a settled part and a changeable tail, and edits both at their ends
 * as new window text arrives. A window that opens inside a word has its first fragment glued on by
 * joinMidWordWindow, which hands back the remainder; updateTranscriptionState then takes text and
 * either promotes the old tail or extends it. Text that was superseded is cut off by
 * retractSupersededText, which relies on the two lastWindow fields. No method here fills those
 * fields, so the caller must set them before a retraction that depends on them; clear resets them
 * along with the text.
 */
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowTranscript.h"

#include <algorithm>
#include <functional>

#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

// Serves both to find where a fragment's letters stop and to trim words before comparing them, so
// the joining rule has one notion of what is not a letter.
bool isPunctuationOrSymbol(char32_t c) {
    return unicode::isPunctuation(c) || unicode::isSymbol(c);
}

// The first code point decides for the whole grapheme, so a letter followed by combining marks
// still counts as a letter.
bool startsWithPunctuationOrSymbol(const std::string& grapheme) {
    const std::u32string points = unicode::toCodePoints(grapheme);
    return !points.empty() && isPunctuationOrSymbol(points.front());
}

// Lower-cased, with the characters `drop` accepts removed from both ends.
std::string normalised(const std::string& word, const std::function<bool(char32_t)>& drop) {
    // Trimming works on code points, not bytes, so a multi-byte punctuation mark is removed whole.
    // A word made up entirely of dropped characters becomes empty.
    std::u32string points = unicode::toCodePoints(unicode::lowercased(word));
    std::size_t begin = 0, end = points.size();
    while (begin < end && drop(points[begin])) ++begin;
    while (end > begin && drop(points[end - 1])) --end;
    return unicode::fromCodePoints(points.substr(begin, end - begin));
}

std::string joined(const std::vector<std::string>& words, const std::string& separator) {
    std::string text;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0) text += separator;
        text += words[k];
    }
    return text;
}

// (fragment, rest): leading spaces skipped, the run up to the next space, and what follows it with
// its leading spaces skipped (trailing spaces stay).
std::pair<std::string, std::string> split(const std::string& text) {
    // A failed search gives npos, which min turns into the text's size; substr accepts that
    // position and yields an empty string. For "wn fox" the result is "wn" and "fox"; for blank
    // text both parts are empty.
    const std::size_t begin = std::min(text.find_first_not_of(' '), text.size());
    const std::size_t end = std::min(text.find(' ', begin), text.size());
    const std::size_t restBegin = std::min(text.find_first_not_of(' ', end), text.size());
    return {text.substr(begin, end - begin), text.substr(restBegin)};
}

// Removes `candidate` from the end of `text` when the text is exactly it or ends with the
// separator followed by it.
bool removeEnding(std::string& text, const std::string& candidate, const std::string& separator) {
    // The exact match is tested apart because a text that is one word has no separator before it:
    // "sat" does not end with " sat". With the separator required otherwise, "sat" is not cut out
    // of "the catsat".
    if (text == candidate) {
        text.clear();
        return true;
    }
    const std::string ending = separator + candidate;
    if (text.size() >= ending.size() &&
        text.compare(text.size() - ending.size(), ending.size(), ending) == 0) {
        text.erase(text.size() - ending.size());
        return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> SlidingWindowTranscript::words(const std::string& text) {
    std::vector<std::string> result;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t begin = text.find_first_not_of(' ', position);
        if (begin == std::string::npos) break;
        // The end lies beyond begin, since begin is not a space, so position advances on each pass
        // and the loop terminates.
        const std::size_t end = std::min(text.find(' ', begin), text.size());
        result.push_back(text.substr(begin, end - begin));
        position = end;
    }
    return result;
}

void SlidingWindowTranscript::updateTranscriptionState(const ASRResult& result, const std::string& text,
                                                       bool shouldConfirm, const std::string& separator,
                                                       double totalSeconds, double minContextForConfirmation,
                                                       const AppLogger& logger) {
    // The shortest form logs a float 0.9f as 0.9 instead of its long binary expansion. The
    // confidence is used for the log line alone; shouldConfirm already carries the decision.
    const std::string confidence = shortestFloatDecimal(result.confidence);
    if (shouldConfirm) {
        // Promotion must come before the assignment below, which overwrites the old volatile text.
        // Skipping it when nothing is volatile avoids a stray separator at the end of the
        // confirmed text.
        if (!volatileTranscript.empty()) {
            confirmedTranscript = confirmedTranscript.empty()
                                      ? volatileTranscript
                                      : confirmedTranscript + separator + volatileTranscript;
        }
        volatileTranscript = text;
        logger.debug("CONFIRMED (" + confidence + ", " + fixedDecimal(totalSeconds, 1) +
                     "s context): promoted to confirmed; new volatile '" + text + "'");
        return;
    }
    volatileTranscript = appendingVolatile(volatileTranscript, text, separator);
    // Reaching the minimum exactly counts as enough context, so the line then blames the
    // confidence.
    const std::string reason = totalSeconds >= minContextForConfirmation
                                   ? std::string("low confidence")
                                   : "insufficient context (" + fixedDecimal(totalSeconds, 1) + "s)";
    logger.debug("VOLATILE (" + confidence + "): " + reason + " - updated volatile '" + text + "'");
}

std::string SlidingWindowTranscript::joinMidWordWindow(const std::string& windowText,
                                                       const std::string& rawWindowText,
                                                       const std::string& previousRawWord) {
    // A reference, so the glued fragment is written back into whichever transcript was continued.
    // That can be the confirmed text when nothing is volatile: "hello wor" with "ld again" becomes
    // "hello world", and "again" is returned without being stored.
    std::string& target = volatileTranscript.empty() ? confirmedTranscript : volatileTranscript;
    if (target.empty()) return windowText;
    auto [continued, rest] = joiningMidWordStart(target, windowText, rawWindowText, previousRawWord);
    target = std::move(continued);
    return rest;
}

void SlidingWindowTranscript::retractSupersededText(const std::string& droppedText,
                                                    const std::string& separator) {
    if (droppedText.empty()) return;
    // Candidate order matters: the raw text is tried before its renderings, and each candidate is
    // tried on the volatile text before the confirmed one. The first hit returns, so at most one
    // ending is removed even if several would match.
    std::vector<std::string> candidates{droppedText};
    // With "core vel" replaced by "Quorvel", the dropped text "core vel" is not found at the end
    // of "i use Quorvel", but its rendering is, leaving "i use".
    const std::string rendered = renderingReplacements(droppedText, lastWindowReplacements);
    if (rendered != droppedText) candidates.push_back(rendered);
    if (!separator.empty() && lastWindowRenderedLastWord) candidates.push_back(*lastWindowRenderedLastWord);
    for (const auto& candidate : candidates) {
        // An empty candidate would match every text and cut a separator off it.
        if (candidate.empty()) continue;
        if (removeEnding(volatileTranscript, candidate, separator)) return;
        if (removeEnding(confirmedTranscript, candidate, separator)) return;
    }
}

// The remembered replacements go together with the text, since left behind they would shape the
// candidates of the next retraction.
void SlidingWindowTranscript::clear() {
    confirmedTranscript.clear();
    volatileTranscript.clear();
    lastWindowRenderedLastWord.reset();
    lastWindowReplacements.clear();
}

std::pair<std::string, std::string> SlidingWindowTranscript::joiningMidWordStart(
    const std::string& previous, const std::string& windowText, const std::string& rawWindowText,
    const std::string& previousRawWord) {
    const auto [fragment, rest] = split(windowText);
    if (fragment.empty()) return {previous, windowText};
    // Rescoring rewrote the window's first word: it no longer continues what the recogniser heard.
    if (fragment != split(rawWindowText).first) return {previous, windowText};

    const std::vector<std::string> characters = unicode::graphemes(fragment);
    // Counts graphemes up to the first punctuation or symbol, so "vel," gives 3. Zero means the
    // fragment opens with punctuation, which belongs to the previous word whether or not that word
    // was replaced.
    std::size_t coreLength = 0;
    while (coreLength < characters.size() && !startsWithPunctuationOrSymbol(characters[coreLength]))
        ++coreLength;
    if (coreLength == 0) return {previous + fragment, rest};

    const auto previousWords = words(previous);
    const std::string lastWord = previousWords.empty() ? std::string() : previousWords.back();
    // Equal words mean the transcript still shows what was recognised, so the full fragment
    // continues it: "bro" plus "wn" gives "brown". If "quor" is shown as "Quorvel" the two differ,
    // and gluing "vel," would spell the ending twice. Case and outer punctuation are ignored.
    if (normalised(lastWord, isPunctuationOrSymbol) == normalised(previousRawWord, isPunctuationOrSymbol)) {
        return {previous + fragment, rest};
    }
    // The word was replaced by a vocabulary term, which already spells the continuation: only what
    // follows the letters (punctuation) is carried over.
    std::string tail;
    for (std::size_t k = coreLength; k < characters.size(); ++k) tail += characters[k];
    return {previous + tail, rest};
}

std::string SlidingWindowTranscript::appendingVolatile(const std::string& volatileText,
                                                       const std::string& text,
                                                       const std::string& separator) {
    if (volatileText.empty()) return text;
    if (text.empty()) return volatileText;
    return volatileText + separator + text;
}

// Replacements apply in order, each to the result of the earlier ones. Matching is by whole words
// and is case-sensitive, so "Core vel" is untouched by a replacement for "core vel".
std::string SlidingWindowTranscript::renderingReplacements(const std::string& text,
                                                           const std::vector<RescoringResult>& replacements) {
    std::vector<std::string> textWords = words(text);
    for (const auto& replacement : replacements) {
        if (!replacement.shouldReplace || !replacement.replacementWord ||
            replacement.replacementWord->empty())
            continue;
        const std::vector<std::string> span = words(replacement.originalWord);
        // Besides skipping spans that cannot match, this keeps the unsigned subtraction below from
        // wrapping around.
        if (span.empty() || span.size() > textWords.size()) continue;
        // Walks from the last possible start down to 0, decrementing inside the condition so the
        // unsigned index can reach 0 safely. For "core vel or core vel" and a two-word span, start
        // begins at 4, is first tested as 3, and matches there.
        for (std::size_t start = textWords.size() - span.size() + 1; start-- > 0;) {
            if (!std::equal(span.begin(), span.end(), textWords.begin() + static_cast<std::ptrdiff_t>(start)))
                continue;
            const auto first = textWords.begin() + static_cast<std::ptrdiff_t>(start);
            textWords.erase(first, first + static_cast<std::ptrdiff_t>(span.size()));
            // The iterator is taken afresh because the erase invalidated the earlier one. The
            // replacement goes in as a single element, so a term containing spaces is not matched
            // word by word by later replacements.
            textWords.insert(
                textWords.begin() + static_cast<std::ptrdiff_t>(start),
                VocabularyRescorer::preservingBoundaryPunctuation(*replacement.replacementWord, span));
            break;
        }
    }
    return joined(textWords, " ");
}

std::optional<std::string> SlidingWindowTranscript::renderedLastWord(
    const std::string& rawText, const std::string& renderedText,
    const std::vector<RescoringResult>& replacements) {
    const std::vector<std::string> rawWords = words(rawText);
    if (rawWords.empty()) return std::nullopt;
    // Differs from the predicate of the joining rule: whitespace is trimmed because words may end
    // in tabs or line breaks, while symbols are kept and still tell two words apart.
    auto punctuationOrWhitespace = [](char32_t c) {
        return unicode::isPunctuation(c) || unicode::isWhitespace(c);
    };
    const std::string lastRaw = normalised(rawWords.back(), punctuationOrWhitespace);
    // Searched from the back, so the latest matching replacement wins. One that matches but has no
    // usable word ends the search, and the rendered text's last word is used instead.
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
        if (!it->shouldReplace || normalised(it->originalWord, punctuationOrWhitespace) != lastRaw) continue;
        if (it->replacementWord && !it->replacementWord->empty()) return *it->replacementWord;
        break;
    }
    const std::vector<std::string> renderedWords = words(renderedText);
    if (renderedWords.empty()) return std::nullopt;
    return renderedWords.back();
}

}  // namespace aurelon
