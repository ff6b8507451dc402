/*
 * Walks a text word by word, replaces spoken Hindi fractions with digits and a slash, and joins
 * the resulting pieces at the end. At each word the fixed words come first, then चौथाई and तिहाई,
 * mixed numbers, बटा fractions and modifiers; the first form that reads consumes its words, and a
 * word that fits none is kept. Modifiers that belong to a larger number or to a clock time stay as
 * words. The vocabulary is built once and shared by the parsing functions.
 */
#include "vori/itn/hi/Fraction.h"

#include <algorithm>
#include <vector>

#include "vori/itn/hi/Words.h"

namespace vori::itn::hi::fraction {
namespace {

struct Vocabulary {
    std::string bata, sahi, aadha, paav, chauthai, tihai;
    std::vector<std::string> context;
};

const Vocabulary& vocabulary() {
    // Built on the first call and shared by later ones. Each entry goes through decompose_nukta,
    // and matching is plain string equality, so input words must be in the same form to be
    // recognised.
    static const Vocabulary v = [] {
        Vocabulary out;
        out.bata = decompose_nukta("बटा");
        out.sahi = decompose_nukta("सही");
        out.aadha = decompose_nukta("आधा");
        out.paav = decompose_nukta("पाव");
        out.chauthai = decompose_nukta("चौथाई");
        out.tihai = decompose_nukta("तिहाई");
        for (const char* word : {"बजे", "बजकर", "बजके", "घंटा", "घंटे"})
            out.context.push_back(decompose_nukta(word));
        return out;
    }();
    return v;
}

// Bounds the forward search for सही or बटा, so that a long run of number words is not crossed in
// full from each of its words. With 12, the marker can stand at most 11 words after the start.
constexpr std::size_t kScanWords = 12;

}  // namespace

bool is_non_fraction_context(std::string_view word) {
    const auto& context = vocabulary().context;
    return std::find(context.begin(), context.end(), word) != context.end();
}

std::optional<std::pair<std::string, std::size_t>> try_parse_bata_fraction(Words words, std::size_t start) {
    const Vocabulary& v = vocabulary();
    const std::size_t limit = std::min(words.size(), start + kScanWords);
    std::size_t bata = start;
    while (bata < limit && words[bata] != v.bata) {
        if (!is_number_part(words[bata])) return std::nullopt;
        ++bata;
    }
    // Covers a start at or past the end of the text as well as a missing बटा or numerator, so
    // process() can pass sahi + 1 without a bounds check.
    if (bata >= limit || bata == start) return std::nullopt;
    const auto numerator = words_to_number(words.subspan(start, bata - start));
    if (!numerator) return std::nullopt;
    std::size_t end = bata + 1;
    while (end < words.size() && is_number_part(words[end])) ++end;
    if (end == bata + 1) return std::nullopt;
    const auto denominator = words_to_number(words.subspan(bata + 1, end - bata - 1));
    if (!denominator) return std::nullopt;
    // The count is relative to start: for तीन बटा चार at start 5, bata is 6 and end is 8, so 3
    // words are reported.
    return std::make_pair(to_devanagari(*numerator) + "/" + to_devanagari(*denominator), end - start);
}

std::string process(std::string_view text) {
    const std::vector<std::string_view> list = split_words(text);
    if (list.empty()) return std::string(text);
    const Words words(list);
    const std::size_t n = words.size();
    const Vocabulary& v = vocabulary();
    // Whether the run of number words, scale words and modifiers from each word holds a scale word,
    // for the whole text at once: read from every modifier of a long run of number words, a scan
    // would cross the rest of the run each time.
    std::vector<bool> scaleAhead(n + 1, false);
    // Goes backwards so that each entry can copy the one after it; the extra entry at n stays
    // false for the last word. In साढ़े तीन सौ, सौ sets entry 2, and तीन and साढ़े copy it. A word
    // of no such kind leaves its entry false and so ends the run.
    for (std::size_t k = n; k-- > 0;) {
        if (scale_value(words[k])) {
            scaleAhead[k] = true;
        } else if (word_to_value(words[k]) || is_modifier(words[k])) {
            scaleAhead[k] = scaleAhead[k + 1];
        }
    }

    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < n) {
        const std::string_view word = words[i];
        if (word == v.aadha || word == v.paav) {
            pieces.push_back(word == v.aadha ? "१/२" : "१/४");
            ++i;
            continue;
        }

        // तीन चौथाई, दो तिहाई.
        if (i + 1 < n && (words[i + 1] == v.chauthai || words[i + 1] == v.tihai)) {
            // The numerator is the single word before चौथाई or तिहाई, not a run of number words.
            if (const auto value = word_to_value(word)) {
                pieces.push_back(to_devanagari(*value) + (words[i + 1] == v.chauthai ? "/४" : "/३"));
                i += 2;
                continue;
            }
        }

        // A mixed number: whole part, सही, fraction.
        {
            const std::size_t limit = std::min(n, i + kScanWords);
            std::size_t sahi = i;
            while (sahi < limit && words[sahi] != v.sahi && is_number_part(words[sahi])) ++sahi;
            if (sahi < limit && sahi > i && words[sahi] == v.sahi) {
                const auto whole = words_to_number(words.subspan(i, sahi - i));
                const auto fraction = try_parse_bata_fraction(words, sahi + 1);
                if (whole && fraction) {
                    pieces.push_back(to_devanagari(*whole) + " " + fraction->first);
                    // The fraction's count starts after सही. For दो सही तीन बटा चार at 0, sahi is
                    // 1 and the count is 3, so i becomes 5 and the piece is २ ३/४.
                    i = sahi + 1 + fraction->second;
                    continue;
                }
            }
        }

        if (const auto fraction = try_parse_bata_fraction(words, i)) {
            pieces.push_back(fraction->first);
            i += fraction->second;
            continue;
        }

        if (const auto modifier = modifier_of(word)) {
            const bool hasNext = i + 1 < n;
            if (*modifier == Modifier::dhai || *modifier == Modifier::dedh) {
                // These two modifiers carry their own whole part, so they can be written out
                // alone. They stay words before a number part, as in ढाई सौ, or before a time
                // word, as in ढाई बजे.
                const bool keep =
                    hasNext && (is_number_part(words[i + 1]) || is_non_fraction_context(words[i + 1]));
                if (keep) {
                    pieces.emplace_back(word);
                } else {
                    pieces.push_back(*modifier == Modifier::dhai ? "२ १/२" : "१ १/२");
                }
                ++i;
                continue;
            }
            const char* alone = *modifier == Modifier::sadhe  ? "१/२"
                                : *modifier == Modifier::sava ? "१/४"
                                                              : "३/४";
            if (!hasNext) {
                pieces.push_back(alone);
                ++i;
                continue;
            }
            // A scale after the modifier makes a whole number (साढ़े तीन सौ), left to the cardinals.
            if (scaleAhead[i + 1] || is_non_fraction_context(words[i + 1])) {
                pieces.emplace_back(word);
                ++i;
                continue;
            }
            std::size_t runEnd = i + 1;
            while (runEnd < n && (word_to_value(words[runEnd]) || scale_value(words[runEnd]))) ++runEnd;
            const auto value =
                runEnd > i + 1 ? words_to_number(words.subspan(i + 1, runEnd - i - 1)) : std::nullopt;
            if (value) {
                // पौने takes a quarter off the number after it, so the whole part is one lower:
                // पौने चार gives ३ ३/४, while साढ़े तीन keeps its 3 and gives ३ १/२.
                const int64_t whole = *modifier == Modifier::paune ? *value - 1 : *value;
                pieces.push_back(to_devanagari(whole) + " " + alone);
                i = runEnd;
            } else {
                // The run after the modifier is empty or does not read as one number. Just the
                // modifier is written, and i moves by one so that the following words are walked
                // on their own.
                pieces.push_back(alone);
                ++i;
            }
            continue;
        }

        pieces.emplace_back(word);
        ++i;
    }
    return join_pieces(pieces);
}

}  // namespace vori::itn::hi::fraction
