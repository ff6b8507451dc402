/*
 * These functions apply the text and timing rules around a candidate replacement. Some normalise
 * words and carry punctuation and possessive endings from the replaced words to the new term.
 * recognizedVocabularySpans finds the terms the transcript already contains, and its result feeds
 * both preservesRecognizedSpans, which refuses candidates that would damage such words, and
 * protectedSearchWindow, which keeps the acoustic search off their audio. Comparisons mostly run
 * on lexicalForm, so text must pass through it before it is matched against a canonical key.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyText.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using namespace vocabtext;

namespace unicode = platform::foundation::unicode;

namespace {

// Entries are whole characters as UTF-8 strings, because callers compare character by character
// and not byte by byte. The straight double quote is in both this set and the opening one, since
// it can stand at either end.
const std::set<std::string>& closingPunctuation() {
    static const std::set<std::string> set{".", ",", "!", "?",  ";",      ":",     "\u2026",
                                           ")", "]", "}", "\"", "\u201D", "\u00BB"};
    return set;
}

const std::set<std::string>& openingPunctuation() {
    static const std::set<std::string> set{"(", "[", "{", "\"", "\u201C", "\u00AB", "\u00BF", "\u00A1"};
    return set;
}

// Number of characters at the end of `characters` that are in `set`.
std::size_t trailingRun(const Characters& characters, const std::set<std::string>& set) {
    std::size_t n = 0;
    while (n < characters.size() && set.count(characters[characters.size() - 1 - n])) ++n;
    return n;
}

// When the whole word belongs to the set, the result equals characters.size().
// preservingBoundaryPunctuation relies on that to spot words made of punctuation alone.
std::size_t leadingRun(const Characters& characters, const std::set<std::string>& set) {
    std::size_t n = 0;
    while (n < characters.size() && set.count(characters[n])) ++n;
    return n;
}

// The range is half-open and counts characters, so a multi-byte character is never cut. When from
// is not below to, the result is empty.
std::string joined(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += characters[i];
    return out;
}

// Both the straight and the typographic apostrophe are spared, because the ending of a word like
// "hotels'" must survive trimming for preservingPossessive to see it.
bool isTrimmablePunctuation(char32_t c) {
    return unicode::isPunctuation(c) && c != U'\'' && c != U'\u2019';
}

// The original phrase with punctuation trimmed from both ends, apostrophes kept.
std::string trimPunctuationKeepingApostrophes(const std::string& text) {
    std::u32string scalars = unicode::toCodePoints(text);
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && isTrimmablePunctuation(scalars[begin])) ++begin;
    while (end > begin && isTrimmablePunctuation(scalars[end - 1])) --end;
    return unicode::fromCodePoints(scalars.substr(begin, end - begin));
}

// The lexical forms a repetition or spelling check compares: the original without its possessive
// ending, and each form of the term (alias first) the same way.
std::pair<std::string, std::vector<std::string>> comparisonForms(
    const VocabularyRescorer::CTCMatchCandidate& c) {
    std::string original = withoutPossessive(VocabularyRescorer::lexicalForm(c.originalPhrase));
    std::vector<std::string> forms;
    if (c.matchedAlias) forms.push_back(withoutPossessive(VocabularyRescorer::lexicalForm(*c.matchedAlias)));
    forms.push_back(withoutPossessive(VocabularyRescorer::lexicalForm(c.vocabTerm)));
    return {std::move(original), std::move(forms)};
}

// k is capped at the number of words. A list that is too short thus comes back whole and compares
// unequal to a key of k words, with no separate length check in the callers.
std::vector<std::string> firstWords(const std::vector<std::string>& words, std::size_t k) {
    return {words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(k, words.size()))};
}

std::vector<std::string> lastWords(const std::vector<std::string>& words, std::size_t k) {
    return {words.end() - static_cast<std::ptrdiff_t>(std::min(k, words.size())), words.end()};
}

}  // namespace

std::string VocabularyRescorer::lexicalForm(std::string_view text) {
    // Apostrophes are straightened first, so the later checks for "'s" and "s'" need only the
    // ASCII form.
    return normalizeForSimilarity(straightenApostrophes(text));
}

// Each word is stripped on its own, not just the ends of the phrase: "(red, cat)" becomes "red
// cat". A word that is nothing but such punctuation disappears.
std::string VocabularyRescorer::strippingBoundaryPunctuation(std::string_view text) {
    std::vector<std::string> kept;
    for (const auto& piece : splitWords(text)) {
        const Characters characters(piece);
        const std::size_t lead = leadingRun(characters, openingPunctuation());
        std::size_t end = characters.size();
        while (end > lead && closingPunctuation().count(characters[end - 1])) --end;
        if (end > lead) kept.push_back(joined(characters.all(), lead, end));
    }
    return joinWords(kept);
}

std::string VocabularyRescorer::preservingBoundaryPunctuation(const std::string& replacement,
                                                              const std::vector<std::string>& spanWords) {
    // Empty words are dropped so that the first and last entries are real words. With a single
    // word both are the same one, and it supplies the leading and the trailing marks.
    std::vector<std::string> kept;
    for (const auto& word : spanWords) {
        if (!word.empty()) kept.push_back(word);
    }
    if (kept.empty() || replacement.empty()) return replacement;

    const Characters last(kept.back());
    const Characters first(kept.front());
    const std::size_t trailingCount = trailingRun(last, closingPunctuation());
    const std::size_t leadingCount = leadingRun(first, openingPunctuation());
    // A span word that is nothing but punctuation is not a boundary to carry over.
    if (trailingCount == last.size() || leadingCount == first.size()) return replacement;

    const std::string trailing = joined(last.all(), last.size() - trailingCount, last.size());
    const std::string leading = joined(first.all(), 0, leadingCount);
    const Characters trailingCharacters(trailing);
    const Characters leadingCharacters(leading);

    // Punctuation the replacement already carries is not doubled.
    std::string result = replacement;
    // The loop looks for the longest part of the trailing marks that the replacement already ends
    // with and appends the rest. For "tel?!" and "Hotel?", w = 2 fails, w = 1 matches "?", and "!"
    // is added. At w = 0 the head is empty and matches, so everything is appended.
    for (std::size_t w = trailingCount + 1; w-- > 0;) {
        const std::string head = joined(trailingCharacters.all(), 0, w);
        if (endsWith(result, head)) {
            result += joined(trailingCharacters.all(), w, trailingCount);
            break;
        }
    }
    // The same search mirrored: with leading "([" and a replacement starting with "[", v = 1
    // matches and just "(" is put in front.
    for (std::size_t v = leadingCount + 1; v-- > 0;) {
        const std::string tail = joined(leadingCharacters.all(), leadingCount - v, leadingCount);
        if (startsWith(result, tail)) {
            result = joined(leadingCharacters.all(), 0, leadingCount - v) + result;
            break;
        }
    }
    return result;
}

// The original's possessive ending is detected, cut off to get a base, and put on the replacement
// if it belongs to the replaced word: "carl's" with the term "Carla" gives "Carla's". In the
// doubtful cases the replacement is returned without an ending.
std::string VocabularyRescorer::preservingPossessive(const std::string& replacement,
                                                     const std::string& originalPhrase) {
    const std::string trimmedOriginal = trimPunctuationKeepingApostrophes(originalPhrase);
    const std::string folded = unicode::lowercased(straightenApostrophes(trimmedOriginal));
    const bool apostropheS = endsWith(folded, "'s");
    const bool sApostrophe = !apostropheS && endsWith(folded, "s'");
    if (!apostropheS && !sApostrophe) return replacement;
    const Characters originalCharacters(trimmedOriginal);
    // Below three characters there is nothing in front of the ending that could serve as a base.
    if (originalCharacters.size() < 3) return replacement;

    const std::string r = lexicalForm(replacement);
    // A term that already ends in a possessive form must not get a second one.
    if (endsWith(r, "'s") || endsWith(r, "'")) return replacement;

    // The plural's final s stays in the base of "s'".
    const std::size_t endingLength = apostropheS ? 2 : 1;
    const std::string base = joined(originalCharacters.all(), 0, originalCharacters.size() - endingLength);
    const std::string b = lexicalForm(base);

    const auto baseWords = splitWords(b);
    if (baseWords.size() >= 2) {
        // Only when the term stands for the whole base, not just its words before the last.
        const std::string key = lettersAndDigits(r);
        // For "hotel door's" and the term "Hotel", the words before the last match better than the
        // whole base, so the ending belonged to "door" and is not added. A tie is decided the same
        // way.
        const float whole = stringSimilarity(key, lettersAndDigits(b));
        const float shorter =
            stringSimilarity(key, lettersAndDigits(joinWords(firstWords(baseWords, baseWords.size() - 1))));
        if (!(whole > shorter)) return replacement;
    }

    if (apostropheS) {
        if (endsWith(r, "s")) {
            const Characters rCharacters(r);
            // The heard "'s" may be the term's own final s. For "carl's" and "Carls", the base
            // "carl" is nearer to "carl" than to "carls", so nothing is added. For "paris's" and
            // "Paris", the base equals the full term and the ending stays.
            const std::string rWithoutS = joined(rCharacters.all(), 0, rCharacters.size() - 1);
            if (characterDistance(b, rWithoutS) < characterDistance(b, r)) return replacement;
        }
        // The ending is taken from the original characters, not the folded copy, so a typographic
        // apostrophe or a capital S is kept.
        return replacement +
               joined(originalCharacters.all(), originalCharacters.size() - 2, originalCharacters.size());
    }
    return endsWith(r, "s") ? replacement + "'" : replacement;
}

// Both arguments must already be in lexical form, since the comparison is by bytes. "hotel's"
// matches the key "hotel", while "hotels'" matches "hotels" but not "hotel".
bool VocabularyRescorer::isCanonicalMatch(std::string_view lexical, std::string_view canonicalKey) {
    if (lexical == canonicalKey) return true;
    if (endsWith(lexical, "'s") && !endsWith(canonicalKey, "'s") &&
        lexical.substr(0, lexical.size() - 2) == canonicalKey) {
        return true;
    }
    return endsWith(lexical, "s'") && endsWith(canonicalKey, "s") &&
           lexical.substr(0, lexical.size() - 1) == canonicalKey;
}

std::string VocabularyRescorer::lexicalPhrase(const std::vector<std::string>& lexicalWords,
                                              const std::vector<std::int64_t>& indices) {
    std::vector<std::string> words;
    for (auto index : indices) {
        // Indices outside the word list are skipped, and so are empty words, which would otherwise
        // leave stray spaces in the joined phrase.
        if (index < 0 || index >= static_cast<std::int64_t>(lexicalWords.size())) continue;
        const auto& word = lexicalWords[static_cast<std::size_t>(index)];
        if (!word.empty()) words.push_back(word);
    }
    return joinWords(words);
}

bool VocabularyRescorer::isTextSupportedRepetition(const CTCMatchCandidate& candidate) {
    if (candidate.similarity == 1.0f) return true;
    const auto [original, forms] = comparisonForms(candidate);
    for (const auto& form : forms) {
        // A distance below 2 allows one edit, so "carl" supports "Carla". The alias counts as much
        // as the term itself.
        if (characterDistance(original, form) < 2) return true;
    }
    return false;
}

// The stored similarity is tried first. The second attempt drops possessives and ignores case, so
// "Carl's" is measured against "Carla" as "carl" against "carla". The 0.8 limit is inclusive in
// both.
bool VocabularyRescorer::isCloseSpelling(const CTCMatchCandidate& candidate) {
    if (candidate.similarity >= 0.8f) return true;
    const auto [original, forms] = comparisonForms(candidate);
    const std::string lowered = unicode::lowercased(original);
    for (const auto& form : forms) {
        if (characterSimilarity(lowered, unicode::lowercased(form)) >= 0.8f) return true;
    }
    return false;
}

VocabularyRescorer::RecognizedVocabularySpans VocabularyRescorer::recognizedVocabularySpans(
    const std::vector<WordTiming>& wordTimings, const std::vector<CustomVocabularyTerm>& canonicalTerms) {
    // Grouping the keys by word count lets one sliding window per length check all terms of that
    // length by set lookup.
    std::map<std::size_t, std::set<std::string>> keysByWordCount;
    for (const auto& term : canonicalTerms) {
        std::string key = lexicalForm(term.text);
        const std::size_t n = splitWords(key).size();
        // Terms without any word, or with more words than the transcript has, cannot match a
        // window and are left out.
        if (n == 0 || n > wordTimings.size()) continue;
        keysByWordCount[n].insert(std::move(key));
    }

    std::vector<std::string> lexicalWords;
    lexicalWords.reserve(wordTimings.size());
    for (const auto& timing : wordTimings) lexicalWords.push_back(lexicalForm(timing.word));

    RecognizedVocabularySpans result;
    std::set<IndexRange> spans;
    for (const auto& [n, keys] : keysByWordCount) {
        for (std::size_t k = 0; k + n <= wordTimings.size(); ++k) {
            std::vector<std::string> words;
            for (std::size_t i = k; i < k + n; ++i) {
                // A word whose lexical form is empty still takes up a place in the window but adds
                // nothing to the phrase.
                if (!lexicalWords[i].empty()) words.push_back(lexicalWords[i]);
            }
            const std::string phrase = joinWords(words);
            std::vector<std::string> lookups{phrase};
            // The phrase is looked up both as it stands and without its possessive, so "carla's"
            // finds the term "carla" while a term that itself ends in "'s" is still found.
            if (characterCount(phrase) >= 3 && (endsWith(phrase, "'s") || endsWith(phrase, "s'"))) {
                lookups.push_back(withoutPossessive(phrase));
            }
            const IndexRange range{static_cast<std::int64_t>(k), static_cast<std::int64_t>(k + n)};
            for (const auto& lookup : lookups) {
                if (!keys.count(lookup)) continue;
                spans.insert(range);
                result.spansByCanonicalKey[lookup].push_back(range);
            }
        }
    }
    // Going through the set leaves each range once and in sorted order, even when several keys
    // matched the same words.
    result.spans.assign(spans.begin(), spans.end());
    return result;
}

bool VocabularyRescorer::preservesRecognizedSpans(const CTCMatchCandidate& candidate,
                                                  const RecognizedVocabularySpans& recognizedSpans,
                                                  const std::vector<WordTiming>& wordTimings) {
    if (candidate.spanIndices.empty()) return false;
    // This expects the span indices in ascending order without gaps, because the range is built
    // from the first and last alone.
    const IndexRange covered{candidate.spanIndices.front(), candidate.spanIndices.back() + 1};
    if (recognizedSpans.spans.empty()) return true;

    // The possessive is applied first, so the check sees the text that would stand in the
    // transcript. Over "carl's" the term "Carl" becomes "carls" and reproduces the words; without
    // the ending it would be refused.
    const std::string termKey =
        lettersAndDigits(lexicalForm(preservingPossessive(candidate.vocabTerm, candidate.originalPhrase)));
    for (const auto& span : recognizedSpans.spans) {
        if (!span.overlaps(covered)) continue;
        // Cutting through a recognised term is never allowed.
        if (span.lower < covered.lower || span.upper > covered.upper) return false;

        std::string concatenated;
        for (auto i = span.lower; i < span.upper && i < static_cast<std::int64_t>(wordTimings.size()); ++i) {
            concatenated += wordTimings[static_cast<std::size_t>(i)].word;
        }
        const std::string spanKey = lettersAndDigits(lexicalForm(concatenated));
        if (spanKey.empty()) continue;
        if (termKey.empty()) return false;

        // The new term must reproduce the recognised words in the same place: at its start, at its
        // end, or strictly inside it.
        bool passes = false;
        for (std::size_t position = termKey.find(spanKey); position != std::string::npos && !passes;) {
            const bool atStart = position == 0;
            const bool atEnd = position + spanKey.size() == termKey.size();
            // Both ends must agree. "Red Cat" over "red hat" with "red" recognised passes: "red"
            // opens both and ends neither. "Carla" over a recognised "carl" fails, because "carl"
            // fills the covered words but does not reach the end of "carla".
            passes = atStart == (span.lower == covered.lower) && atEnd == (span.upper == covered.upper);
            // The next search starts one whole character further on, so overlapping occurrences
            // are tried without landing inside a multi-byte character. The remainder is not empty
            // here, since it begins with a non-empty spanKey.
            const std::size_t step =
                unicode::graphemes(std::string_view(termKey).substr(position)).front().size();
            position = termKey.find(spanKey, position + step);
        }
        if (!passes) return false;
    }
    return true;
}

// The window is the candidate's span widened by the margin, clamped to the available frames and
// then cut back from protected neighbours. With frames of 0.075 s, a span from 0.3 to 0.9 s, a
// margin of 0.5 s and 20 frames, it starts as [0, 18). frameDuration must be positive because the
// times are divided by it.
VocabularyRescorer::ProtectedWindow VocabularyRescorer::protectedSearchWindow(
    const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
    const RecognizedVocabularySpans& recognizedSpans, double frameDuration, std::int64_t frameCount,
    double marginSeconds) {
    const auto marginFrames = static_cast<std::int64_t>(marginSeconds / frameDuration);
    std::int64_t start = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(candidate.spanStartTime / frameDuration) - marginFrames);
    std::int64_t end =
        std::min(static_cast<std::int64_t>(candidate.spanEndTime / frameDuration) + marginFrames, frameCount);
    if (candidate.spanIndices.empty()) return {{start, std::max(start, end)}, false};

    const IndexRange covered{candidate.spanIndices.front(), candidate.spanIndices.back() + 1};
    const std::string termLexical = lexicalForm(candidate.vocabTerm);
    const auto termWords = splitWords(termLexical);
    std::vector<std::string> spanWords;
    for (auto i = covered.lower; i < covered.upper && i < static_cast<std::int64_t>(wordTimings.size());
         ++i) {
        for (auto& word : splitWords(lexicalForm(wordTimings[static_cast<std::size_t>(i)].word))) {
            spanWords.push_back(std::move(word));
        }
    }

    std::vector<IndexRange> protectedRanges;
    for (const auto& [key, ranges] : recognizedSpans.spansByCanonicalKey) {
        if (key == termLexical) {
            for (const auto& range : ranges) {
                // The term is already recognised on these words: nothing to search for.
                if (range.overlaps(covered)) return {{start, start}, false};
            }
            // Recognised elsewhere, the same term still has to be fenced off, or the search could
            // score the neighbour's audio for this candidate.
            protectedRanges.insert(protectedRanges.end(), ranges.begin(), ranges.end());
            continue;
        }
        const auto keyWords = splitWords(key);
        const std::size_t k = keyWords.size();
        if (k >= termWords.size()) continue;
        // The term "Red Cat" over "cat" adds "red" in front. If "red" is already recognised before
        // the span, its audio would support the added word and the transcript would say it twice,
        // so that range is protected. The next line handles the mirrored case.
        const bool addsInFront = firstWords(termWords, k) == keyWords && firstWords(spanWords, k) != keyWords;
        const bool addsBehind = lastWords(termWords, k) == keyWords && lastWords(spanWords, k) != keyWords;
        for (const auto& range : ranges) {
            if (range.overlaps(covered)) continue;
            if (range.upper <= covered.lower) {
                if (addsInFront) protectedRanges.push_back(range);
            } else if (addsBehind) {
                protectedRanges.push_back(range);
            }
        }
    }

    bool duplicate = false;
    for (const auto& range : protectedRanges) {
        if (range.empty() || range.lower < 0 || range.upper > static_cast<std::int64_t>(wordTimings.size()))
            continue;
        const double rangeStart = wordTimings[static_cast<std::size_t>(range.lower)].startTime;
        const double rangeEnd = wordTimings[static_cast<std::size_t>(range.upper - 1)].endTime;
        // Ranges that share more than a millisecond with the candidate are passed over, since no
        // boundary between the two could be drawn.
        if (std::min(candidate.spanEndTime, rangeEnd) - std::max(candidate.spanStartTime, rangeStart) > 0.001)
            continue;
        if (range.upper == covered.lower || range.lower == covered.upper) {
            // One of the two differences is negative, depending on the side the range lies on, so
            // the maximum is the actual pause. A directly adjacent word within the margin marks
            // the candidate as a duplicate.
            const double gap =
                std::max(rangeStart - candidate.spanEndTime, candidate.spanStartTime - rangeEnd);
            if (gap <= marginSeconds + 0.001) duplicate = true;
        }
        if (range.upper > covered.lower) {
            // Rounding goes away from the protected word, and the millisecond absorbs
            // floating-point error at frame borders. With 0.075 s frames, a word starting at 0.9 s
            // caps the end at frame 12, and below, one ending at 0.6 s moves the start to frame 8.
            end = std::min(end, static_cast<std::int64_t>(std::floor((rangeStart + 0.001) / frameDuration)));
        } else {
            start = std::max(start, static_cast<std::int64_t>(std::ceil((rangeEnd - 0.001) / frameDuration)));
        }
    }
    // If the cuts cross, the window collapses to an empty one at start instead of having a
    // negative length.
    return {{start, std::max(start, end)}, duplicate};
}

}  // namespace aurelon
