/*
 * Supplies the text side of vocabulary rescoring: taking boundary marks off tokens, reducing terms
 * to comparable forms, carrying over a capital, and finding recognised words again in the full
 * text. prepareNormalizedForms builds a map keyed by a term's text and aliases;
 * buildNormalizedForms reads the prepared forms and otherwise works from the stored vocabulary by
 * the same rules. alignBaseWordsToUTF8Ranges places a whole word list in the text, then narrows
 * each match with lexicalUTF8Range. Ranges are half-open byte offsets, while edges are judged by
 * whole characters.
 */
#include <algorithm>
#include <set>

#include <unicode/uchar.h>

#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyText.h"
#include "aurelon/shared/StringUtils.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using namespace vocabtext;

namespace unicode = platform::foundation::unicode;

namespace {

const std::string kWordBoundaryMark = "\u2581";

const std::set<std::string>& leadingQuotationWrappers() {
    static const std::set<std::string> set{"\"", "\u201C", "\u00AB", "\u2039", "\u300C", "\u300E"};
    return set;
}
const std::set<std::string>& trailingQuotationWrappers() {
    static const std::set<std::string> set{"\"", "\u201D", "\u00BB", "\u203A", "\u300D", "\u300F"};
    return set;
}
const std::set<std::string>& trailingSentencePunctuation() {
    static const std::set<std::string> set{".", ",", ";", "\u2026", "\u3002", "\u3001", "\uFF1B"};
    return set;
}
// The full stop is here as well as among the sentence marks. Trailing marks are trimmed before the
// edges are checked, so ".env." keeps its first dot and loses its last.
const std::set<std::string>& technicalPunctuation() {
    static const std::set<std::string> set{"#",  ".", "@", "%", "&", "*",      "/",
                                           "\\", "_", "-", "`", "'", "\u2019", "^"};
    return set;
}

// Letters, marks and digits may sit at the edge of a word's lexical core, and so may technical
// signs and the plus, currency and equals signs; closing punctuation and quotes may not.
bool isSafeLexicalBoundary(const std::string& character) {
    if (character.empty()) return false;
    const std::u32string scalars = unicode::toCodePoints(character);
    if (unicode::isLetter(scalars.front()) || unicode::isNumeric(scalars.front())) return true;
    if (technicalPunctuation().count(character)) return true;
    bool hasSymbol = false;
    for (char32_t c : scalars) {
        const auto type = u_charType(static_cast<UChar32>(c));
        const bool mark =
            type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
        const bool symbol = type == U_MATH_SYMBOL || type == U_CURRENCY_SYMBOL;
        if (!mark && !symbol) return false;
        hasSymbol = hasSymbol || symbol;
    }
    // Combining marks alone do not pass this loop as a safe edge; at least one symbol is needed,
    // as in "+".
    return hasSymbol;
}

bool isLetterOrNumber(const std::string& character) {
    if (character.empty()) return false;
    const char32_t first = unicode::toCodePoints(character).front();
    return unicode::isLetter(first) || unicode::isNumeric(first);
}

// The byte range [a, b) of a matched word, narrowed to its lexical core: quotes and sentence
// punctuation around it fall away; an unsafe edge gives no range.
std::optional<IndexRange> lexicalUTF8Range(std::size_t a, std::size_t b, std::string_view text) {
    if (b <= a) return std::nullopt;
    const Characters characters(text.substr(a, b - a));
    std::size_t i = 0;
    std::size_t j = characters.size();
    while (i < j && leadingQuotationWrappers().count(characters[i])) ++i;
    if (i == j) return std::nullopt;
    while (true) {
        const std::string& last = characters[j - 1];
        if (!trailingQuotationWrappers().count(last) && !trailingSentencePunctuation().count(last)) break;
        // Stops before the last character is dropped, so a lone "." gives no range and
        // characters[j - 1] stays valid.
        if (j - 1 <= i) return std::nullopt;
        --j;
    }
    // Marks such as ? and ( are not trimmed above, so "bay?" gets no range rather than a shortened
    // one.
    if (!isSafeLexicalBoundary(characters[i]) || !isSafeLexicalBoundary(characters[j - 1]))
        return std::nullopt;
    // Offsets count from the start of the match, so a is added back. Kestrel with a comma after it
    // and straight quotes around both, at bytes 4 to 14, gives {5, 12}.
    return IndexRange{static_cast<std::int64_t>(a + characters.offset(i)),
                      static_cast<std::int64_t>(a + characters.offset(j))};
}

}  // namespace

bool isWordBoundary(std::string_view piece) {
    return piece.substr(0, kWordBoundaryMark.size()) == kWordBoundaryMark ||
           (!piece.empty() && piece[0] == ' ');
}

std::string stripWordBoundaryPrefix(std::string_view piece) {
    if (!isWordBoundary(piece)) return std::string(piece);
    // Removes the whole first character, not just the bytes of the mark, so a combining sign
    // attached to it goes too.
    const auto characters = unicode::graphemes(piece);
    return std::string(piece.substr(characters.front().size()));
}

std::size_t VocabularyRescorer::TermFormKeyHash::operator()(const TermFormKey& key) const {
    std::size_t hash = std::hash<std::string>{}(key.text);
    auto mix = [&hash](std::size_t value) {
        hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    };
    // The count and then the aliases go in by list order, so reordering the aliases generally
    // changes the hash.
    mix(key.aliases.size());
    for (const auto& alias : key.aliases) mix(std::hash<std::string>{}(alias));
    return hash;
}

VocabularyRescorer::TermFormKey VocabularyRescorer::termFormKey(const CustomVocabularyTerm& term) {
    return {term.text, term.aliases.value_or(std::vector<std::string>{})};
}

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    return characterSimilarity(a, b);
}

std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    const std::u32string scalars = unicode::toCodePoints(unicode::lowercased(text));
    std::u32string out;
    out.reserve(scalars.size());
    // Starts true so that leading blanks write nothing. A trailing space can still be written and
    // is trimmed at the end.
    bool lastWasSpace = true;
    for (char32_t c : scalars) {
        if (unicode::isAlphanumeric(c) || c == U'\'' || c == U'-') {
            out.push_back(c);
            lastWasSpace = false;
        } else if (c == U' ' || c == U'\t' || c == U'\n') {
            if (!lastWasSpace && !out.empty()) out.push_back(U' ');
            lastWasSpace = true;
        }
    }
    return unicode::trimmed(unicode::fromCodePoints(out));
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const std::string& canonicalTerm, const std::vector<std::string>& aliases) {
    // The canonical text goes first, so an alias that normalises to the same form is dropped and
    // that form carries no alias. The pointers refer to the arguments and are used within this
    // call.
    std::vector<std::pair<const std::string*, const std::string*>> sources{{&canonicalTerm, nullptr}};
    for (const auto& alias : aliases) sources.emplace_back(&alias, &alias);

    std::vector<NormalizedForm> forms;
    std::set<std::string> seen;
    for (const auto& [text, alias] : sources) {
        std::string normalized = normalizeForSimilarity(*text);
        if (normalized.empty() || !seen.insert(normalized).second) continue;
        const auto count = static_cast<std::int64_t>(splitWords(normalized).size());
        forms.push_back(
            {std::move(normalized), count, alias ? std::optional<std::string>(*alias) : std::nullopt});
    }
    return forms;
}

std::unordered_map<VocabularyRescorer::TermFormKey, std::vector<VocabularyRescorer::NormalizedForm>,
                   VocabularyRescorer::TermFormKeyHash>
VocabularyRescorer::prepareNormalizedForms(const CustomVocabularyContext& vocabulary) {
    // Terms that differ only in letter case share their aliases.
    std::unordered_map<std::string, std::vector<std::string>> aliasesByLowercased;
    // The groups must be complete before forms are built, since a later term may add aliases to an
    // earlier one.
    for (const auto& term : vocabulary.terms) {
        auto& group = aliasesByLowercased[term.textLowercased];
        if (term.aliases) group.insert(group.end(), term.aliases->begin(), term.aliases->end());
    }
    std::unordered_map<TermFormKey, std::vector<NormalizedForm>, TermFormKeyHash> forms;
    for (const auto& term : vocabulary.terms) {
        std::vector<std::string> aliases = aliasesByLowercased[term.textLowercased];
        // The group already holds these aliases; the repeats fall out in normalizedForms.
        if (term.aliases) aliases.insert(aliases.end(), term.aliases->begin(), term.aliases->end());
        forms[termFormKey(term)] = normalizedForms(term.text, aliases);
    }
    return forms;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
    if (auto it = normalizedTermForms_.find(termFormKey(term)); it != normalizedTermForms_.end())
        return it->second;
    // A term that was not prepared gets the aliases of the entries with the same lowercase text,
    // then its own. The result is not added to the map.
    std::vector<std::string> aliases;
    for (const auto& other : vocabulary_.terms) {
        if (other.textLowercased == term.textLowercased && other.aliases) {
            aliases.insert(aliases.end(), other.aliases->begin(), other.aliases->end());
        }
    }
    if (term.aliases) aliases.insert(aliases.end(), term.aliases->begin(), term.aliases->end());
    return normalizedForms(term.text, aliases);
}

// Raises the first character when the original starts with a capital and the replacement with a
// small letter: "Castrol" and "kestrel" give "Kestrel". A capital is never lowered, and an
// original that opens with a quote changes nothing.
std::string VocabularyRescorer::preserveCapitalization(std::string_view original,
                                                       std::string_view replacement) {
    if (original.empty() || replacement.empty()) return std::string(replacement);
    const char32_t originalFirst = unicode::toCodePoints(original).front();
    const auto replacementCharacters = unicode::graphemes(replacement);
    const char32_t replacementFirst = unicode::toCodePoints(replacementCharacters.front()).front();
    if (!u_isUUppercase(static_cast<UChar32>(originalFirst)) ||
        !u_isULowercase(static_cast<UChar32>(replacementFirst))) {
        return std::string(replacement);
    }
    return unicode::uppercased(replacementCharacters.front()) +
           std::string(replacement.substr(replacementCharacters.front().size()));
}

std::optional<std::string> VocabularyRescorer::substring(std::string_view text, IndexRange utf8Range) {
    if (utf8Range.lower < 0 || utf8Range.upper < utf8Range.lower ||
        utf8Range.upper > static_cast<std::int64_t>(text.size())) {
        return std::nullopt;
    }
    const Characters characters(text);
    if (!characters.isBoundary(static_cast<std::size_t>(utf8Range.lower)) ||
        !characters.isBoundary(static_cast<std::size_t>(utf8Range.upper))) {
        return std::nullopt;
    }
    return std::string(
        text.substr(static_cast<std::size_t>(utf8Range.lower), static_cast<std::size_t>(utf8Range.count())));
}

// Looks for the one way to place all words in order with no letter or number left outside them,
// depth first with backtracking on an explicit stack. With no placement, or more than one, every
// entry of the result is empty. For "hey, you" and {"hey", "you"} it tries bytes 3, 4 and 5 for
// the second word and gives {0, 3} and {5, 8}.
std::vector<std::optional<IndexRange>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(
    std::string_view baseText, const std::vector<std::string>& baseWords) {
    if (baseWords.empty()) return {};
    const std::vector<std::optional<IndexRange>> none(baseWords.size());
    for (const auto& word : baseWords) {
        if (word.empty()) return none;
    }

    const Characters characters(baseText);
    const std::size_t end = baseText.size();
    // The first character start at or after a byte position.
    auto characterAt = [&](std::size_t position) {
        std::size_t index = characters.indexAtOrAfter(position);
        return index;
    };
    // Where the next word may start at the latest: the first letter or number from a position on.
    auto limitFrom = [&](std::size_t position) {
        for (std::size_t i = characterAt(position); i < characters.size(); ++i) {
            if (isLetterOrNumber(characters[i])) return characters.offset(i);
        }
        return end;
    };

    using State = std::pair<std::size_t, std::size_t>;  // word index, cursor
    // next is the start to try, limit the last one allowed, and alignmentsAtEntry the number of
    // full placements found when the frame was pushed. matched holds one entry fewer than the
    // stack, because the first frame has no match behind it.
    struct Frame {
        State state;
        std::size_t limit;
        std::optional<std::size_t> next;
        int alignmentsAtEntry;
    };
    std::vector<Frame> stack{{{0, 0}, limitFrom(0), std::size_t{0}, 0}};
    std::vector<std::pair<std::size_t, std::size_t>> matched;
    std::set<State> failed;
    int complete = 0;
    std::vector<std::pair<std::size_t, std::size_t>> firstAlignment;

    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.state.first == baseWords.size()) {
            // With all words placed, limit equals end just when no letter or number remains, so
            // leftover punctuation is allowed and a leftover word is not.
            if (top.limit == end) {
                ++complete;
                if (complete == 1) {
                    firstAlignment = matched;
                } else {
                    // In "--" the single word "-" fits at byte 0 and at byte 1, so it gets no
                    // range.
                    return none;  // the placement is ambiguous
                }
            }
            stack.pop_back();
            matched.pop_back();
            continue;
        }
        if (!top.next || *top.next >= end) {
            // A state that led to no placement is remembered, so reaching the same word and cursor
            // by another path is not searched again.
            if (complete == top.alignmentsAtEntry) failed.insert(top.state);
            stack.pop_back();
            if (!matched.empty()) matched.pop_back();
            continue;
        }
        const std::size_t p = *top.next;
        if (p < top.limit) {
            top.next = characters.offset(std::min(characterAt(p) + 1, characters.size()));
        } else {
            top.next.reset();
        }
        const std::string& word = baseWords[top.state.first];
        // Compares bytes, so letter case and accents must agree exactly.
        if (baseText.substr(p).substr(0, word.size()) != word) continue;
        const std::size_t q = p + word.size();
        const State nextState{top.state.first + 1, q};
        if (failed.count(nextState)) continue;
        const Frame frame{nextState, limitFrom(q), q, complete};
        matched.emplace_back(p, q);
        // The push can move the stack's storage and leave top dangling, so everything needed from
        // top is read before it.
        stack.push_back(frame);
    }

    if (complete != 1) return none;
    std::vector<std::optional<IndexRange>> ranges;
    // A word in an accepted placement can still end up without a range when its edge is unsafe;
    // the others keep theirs.
    for (const auto& [a, b] : firstAlignment) ranges.push_back(lexicalUTF8Range(a, b, baseText));
    return ranges;
}

}  // namespace aurelon
