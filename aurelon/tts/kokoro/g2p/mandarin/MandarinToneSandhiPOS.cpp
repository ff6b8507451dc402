/*
 * Applies the tone rules with word boundaries and tags as guides. Caller ranges are clipped to the
 * syllable list before they are used as indices, so both steps can index without further checks.
 * The bu and yi step works on neighbouring syllables and consults words only for the numeral
 * exception; the third-tone step works word by word, then across words.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinToneSandhiPOS.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace aurelon::MandarinToneSandhiPOS {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// A word's range within the syllables: the caller's range clipped, never reversed.
struct Span {
    std::size_t lower = 0;
    std::size_t upper = 0;
    std::size_t count() const { return upper - lower; }
};

// Clamping the upper bound from lower, not from 0, makes a reversed range empty: {2, 0} over two
// syllables gives 2 to 2. It also keeps count() from wrapping below zero.
Span clipped(const HalfOpenRange& range, std::size_t syllableCount) {
    const auto size = static_cast<std::int64_t>(syllableCount);
    const std::int64_t lower = std::clamp<std::int64_t>(range.lowerBound, 0, size);
    const std::int64_t upper = std::clamp<std::int64_t>(range.upperBound, lower, size);
    return {static_cast<std::size_t>(lower), static_cast<std::size_t>(upper)};
}

// The scan stops at to, so a run that continues into the next word is cut there and its last
// syllable inside the range keeps tone 3.
void thirdToneRuns(std::vector<Syllable>& syllables, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to;) {
        std::size_t end = i;
        while (end < to && syllables[end].tone == 3) ++end;
        if (end == i) {
            ++i;
            continue;
        }
        for (std::size_t k = i; k + 1 < end; ++k) syllables[k].tone = 2;
        i = end;
    }
}

}  // namespace

void applyBuYiSandhi(std::vector<Syllable>& syllables, const std::vector<HalfOpenRange>& words,
                     const std::vector<std::string>& tags) {
    // The word of each syllable (a later word covering the same syllable takes it).
    std::vector<std::optional<std::size_t>> wordOf(syllables.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
        const Span span = clipped(words[w], syllables.size());
        for (std::size_t i = span.lower; i < span.upper; ++i) wordOf[i] = w;
    }
    // The length is measured after clipping. The tag index is checked before the tag is read, as
    // tags may be shorter than words.
    const auto isOneSyllableNumeral = [&](std::size_t index) {
        const std::optional<std::size_t> word = wordOf[index];
        return word && clipped(words[*word], syllables.size()).count() == 1 && *word < tags.size() &&
               tags[*word] == "m";
    };
    // Moving left to right, next still has its original tone when current is decided: in yi1 bu4
    // shi4, yi sees bu4 and becomes yi2 before bu itself becomes bu2.
    for (std::size_t j = 0; j + 1 < syllables.size(); ++j) {
        Syllable& current = syllables[j];
        const Syllable& next = syllables[j + 1];
        // The neighbours are compared by base alone, so their tones may differ. At the first
        // syllable there is no left neighbour and the change applies.
        if (current.base == "bu" && current.tone == 4 && next.tone == 4) {
            // A-不-A (是不是) keeps the fourth tone.
            if (!(j > 0 && syllables[j - 1].base == next.base)) current.tone = 2;
        } else if (current.base == "yi" && current.tone == 1) {
            if (isOneSyllableNumeral(j)) continue;
            if (next.tone >= 1 && next.tone <= 3) {
                current.tone = 4;
            } else if (next.tone == 4) {
                current.tone = 2;
            }
        }
    }
}

// All words are resolved internally before any boundary is looked at. With xiao3 | lao3 hu3, lao
// is already tone 2 when the boundary is checked, so xiao keeps tone 3.
void applyThirdToneSandhi(std::vector<Syllable>& syllables, const std::vector<HalfOpenRange>& words) {
    std::vector<Span> spans;
    spans.reserve(words.size());
    for (const HalfOpenRange& word : words) {
        const Span span = clipped(word, syllables.size());
        thirdToneRuns(syllables, span.lower, span.upper);
        // Empty spans are dropped because the next loop reads upper - 1 and lower as syllables;
        // the words on either side of an empty one then count as neighbours.
        if (span.count() > 0) spans.push_back(span);
    }
    // Across word boundaries, pair by pair in order, each change seen by the next pair.
    for (std::size_t w = 0; w + 1 < spans.size(); ++w) {
        Syllable& last = syllables[spans[w].upper - 1];
        if (last.tone == 3 && syllables[spans[w + 1].lower].tone == 3) last.tone = 2;
    }
}

void apply(std::vector<Syllable>& syllables, const std::vector<HalfOpenRange>& words,
           const std::vector<std::string>& tags) {
    if (syllables.size() <= 1) return;
    applyBuYiSandhi(syllables, words, tags);
    applyThirdToneSandhi(syllables, words);
}

}  // namespace aurelon::MandarinToneSandhiPOS
