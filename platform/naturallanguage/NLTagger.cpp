/*
 * Splits a UTF-8 string into runs of whitespace, words and single marks, then names a word class
 * or mark type for the token at a byte offset. Setting the text tokenizes it at once, and every
 * later lookup reads those stored tokens. Word classes come from small English word lists, then
 * from suffixes and the nearest neighbouring words, with noun as the last resort. Nothing is
 * cached per word: each lookup classifies afresh from the token list. Locations and lengths are in
 * bytes, not in code points.
 */
#include "platform/naturallanguage/NLTagger.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "platform/foundation/Unicode.h"

namespace platform::naturallanguage {
namespace {

namespace unicode = platform::foundation::unicode;

using WordSet = std::unordered_set<std::string_view>;

// These lists are function-local statics, built once on first call. Their views point at string
// literals, so they never dangle. Entries must be lowercase, because the words looked up have been
// through lowerWord. A determiner also counts as context: a symbol name after one reads as a noun.
const WordSet& determiners() {
    static const WordSet words{"the",     "a",     "an",    "this",  "that", "these",   "those",
                               "my",      "your",  "his",   "her",   "its",  "our",     "their",
                               "some",    "any",   "no",    "every", "each", "another", "either",
                               "neither", "which", "whose", "what",  "such", "all",     "both"};
    return words;
}

// Also used as context: a word right after a pronoun that no earlier rule settles is taken for a
// verb, as "walk" in "they walk".
const WordSet& pronouns() {
    static const WordSet words{"i",        "you",       "he",       "she",        "it",        "we",
                               "they",     "me",        "him",      "us",         "them",      "myself",
                               "yourself", "himself",   "herself",  "itself",     "ourselves", "themselves",
                               "who",      "whom",      "someone",  "somebody",   "anyone",    "everyone",
                               "nobody",   "something", "anything", "everything", "nothing",   "mine",
                               "yours",    "hers",      "ours",     "theirs"};
    return words;
}

// "to" is absent on purpose of the lookup order: classify tags it as a particle before it gets
// here. A preposition in front of a symbol name makes that name a noun.
const WordSet& prepositions() {
    static const WordSet words{"in",      "on",      "at",      "of",     "for",     "with",    "by",
                               "from",    "into",    "onto",    "about",  "over",    "under",   "after",
                               "before",  "between", "through", "during", "without", "within",  "across",
                               "against", "among",   "around",  "behind", "below",   "beneath", "beside",
                               "beyond",  "near",    "off",     "past",   "since",   "toward",  "towards",
                               "upon",    "via",     "per",     "than"};
    return words;
}

const WordSet& conjunctions() {
    static const WordSet words{"and",    "or", "but",    "nor",   "yet",     "because", "although",
                               "though", "if", "unless", "while", "whereas", "whether"};
    return words;
}

// Auxiliaries and modals: verbs themselves, and a sign that a verb follows.
const WordSet& auxiliaries() {
    static const WordSet words{"is",    "are",   "was",   "were",   "be",     "been",  "being", "am",
                               "have",  "has",   "had",   "do",     "does",   "did",   "will",  "would",
                               "can",   "could", "shall", "should", "may",    "might", "must",  "let's",
                               "don't", "can't", "won't", "didn't", "doesn't"};
    return words;
}

// Adverbs the "ly" suffix rule would not find.
const WordSet& adverbs() {
    static const WordSet words{"not",     "very",  "too",      "also",      "just",   "now",   "then",
                               "here",    "there", "always",   "never",     "often",  "soon",  "again",
                               "already", "still", "even",     "quite",     "almost", "maybe", "perhaps",
                               "later",   "today", "tomorrow", "yesterday", "well",   "so"};
    return words;
}

// "no" is also a determiner, and that list is asked first, so it comes out as a determiner.
const WordSet& interjections() {
    static const WordSet words{"oh", "hey",  "wow", "ouch", "oops", "hello", "hi",     "yes",   "yeah",
                               "no", "okay", "ok",  "um",   "uh",   "hmm",   "please", "thanks"};
    return words;
}

const WordSet& numberWords() {
    static const WordSet words{
        "zero",    "one",       "two",      "three",    "four",    "five",     "six",      "seven",
        "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen", "fourteen", "fifteen",
        "sixteen", "seventeen", "eighteen", "nineteen", "twenty",  "thirty",   "forty",    "fifty",
        "sixty",   "seventy",   "eighty",   "ninety",   "hundred", "thousand", "million",  "billion"};
    return words;
}

// Asked before the suffix rules, so "early" is an adjective although it ends in "ly". These words
// also serve as context, turning a following symbol name into a noun, as in "long dash".
const WordSet& commonAdjectives() {
    static const WordSet words{
        "good",   "bad",   "new",  "old",   "big",    "small",  "long",     "short",   "great",
        "little", "high",  "low",  "first", "last",   "next",   "other",    "same",    "whole",
        "full",   "empty", "late", "early", "final",  "red",    "blue",     "green",   "black",
        "white",  "quick", "slow", "short", "single", "double", "vertical", "forward", "backward"};
    return words;
}

// Names of marks and symbols, which dictation uses for the marks themselves: word class only when
// the context asks for it. The value says which classes the word can take.
struct SymbolName {
    bool noun;
    bool verb;
};

const std::unordered_map<std::string_view, SymbolName>& symbolNames() {
    static const std::unordered_map<std::string_view, SymbolName> words{
        {"period", {true, false}},   {"dash", {true, true}},       {"colon", {true, false}},
        {"pipe", {true, true}},      {"slash", {true, true}},      {"dot", {true, true}},
        {"plus", {true, false}},     {"hash", {true, true}},       {"percent", {true, false}},
        {"comma", {true, false}},    {"hyphen", {true, true}},     {"semicolon", {true, false}},
        {"asterisk", {true, false}}, {"ampersand", {true, false}}, {"underscore", {true, true}},
    };
    return words;
}

// The word must have at least two bytes in front of the suffix, which keeps short words from
// matching by accident: "bed" (3 bytes) does not end with "ed" here, since 3 > 2 + 1 is false,
// while "added" does. The same size test keeps the subtraction from wrapping below zero.
bool endsWith(std::string_view word, std::string_view suffix) {
    return word.size() > suffix.size() + 1 && word.substr(word.size() - suffix.size()) == suffix;
}

bool isWordChar(char32_t c) {
    return unicode::isAlphanumeric(c);
}

// Accepts ASCII digits only, and the first character must be one. A mixed word such as "3rd" fails
// and goes on to the other rules.
bool isDigits(std::string_view word) {
    return !word.empty() &&
           std::all_of(word.begin(), word.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }) &&
           word.front() >= '0' && word.front() <= '9';
}

}  // namespace

// The names are indexed by the tag's numeric value, so their order must follow the enumerators of
// NLTag exactly; a new tag needs its name at the same position and a larger array. The views refer
// to literals and stay valid for the whole run.
std::string_view rawValue(NLTag tag) {
    static constexpr std::array<std::string_view, 24> names{"Noun",
                                                            "Verb",
                                                            "Adjective",
                                                            "Adverb",
                                                            "Pronoun",
                                                            "Determiner",
                                                            "Particle",
                                                            "Preposition",
                                                            "Number",
                                                            "Conjunction",
                                                            "Interjection",
                                                            "Classifier",
                                                            "Idiom",
                                                            "OtherWord",
                                                            "SentenceTerminator",
                                                            "OpenQuote",
                                                            "CloseQuote",
                                                            "OpenParenthesis",
                                                            "CloseParenthesis",
                                                            "WordJoiner",
                                                            "Dash",
                                                            "OtherPunctuation",
                                                            "ParagraphBreak",
                                                            "OtherWhitespace"};
    return names[static_cast<std::size_t>(tag)];
}

// The schemes given here decide which lookups get a tag; with an empty list, tag still finds
// ranges but never a class.
NLTagger::NLTagger(std::vector<NLTagScheme> schemes) : schemes_(std::move(schemes)) {}

// Text and tokens must change together, since the tokens hold byte ranges into text_ and not
// copies of it.
void NLTagger::setString(std::string text) {
    text_ = std::move(text);
    tokenize();
}

// Rebuilds the tokens so that they cover the text in order, with no gap or overlap. neighbourWord
// relies on that order, and tag relies on each byte belonging to a token. Empty text gives no
// tokens.
void NLTagger::tokenize() {
    tokens_.clear();
    // Each code point with the byte offset it starts at, as the decoder steps over the text: a bad
    // byte reads as U+FFFD but takes its own length, not the three bytes U+FFFD is written in.
    std::u32string chars;
    std::vector<std::size_t> offsets;
    // Each code point takes at least one byte, so the byte count is an upper bound.
    chars.reserve(text_.size());
    offsets.reserve(text_.size() + 1);
    for (std::size_t offset = 0; offset < text_.size();) {
        offsets.push_back(offset);
        chars.push_back(unicode::nextCodePoint(text_, offset));
    }
    // A closing entry, so that offsets[i] is still valid when a token runs to the end of the text.
    // For "é!" the offsets are 0, 2 and 3, which gives the mark the range 2, length 1.
    offsets.push_back(text_.size());

    std::size_t i = 0;
    while (i < chars.size()) {
        const std::size_t start = i;
        Token::Kind kind;
        if (unicode::isWhitespace(chars[i])) {
            kind = Token::Kind::whitespace;
            while (i < chars.size() && unicode::isWhitespace(chars[i])) ++i;
        } else if (isWordChar(chars[i])) {
            // A joiner counts only if a word character follows it. "well-known" is one token, but
            // the last apostrophe of "dogs'" and both hyphens of "a--b" become marks of their own.
            kind = Token::Kind::word;
            // Apostrophes and hyphens between letters stay inside a word ("don't", "well-known").
            while (i < chars.size() && (isWordChar(chars[i]) ||
                                        ((chars[i] == U'\'' || chars[i] == U'\u2019' || chars[i] == U'-') &&
                                         i + 1 < chars.size() && isWordChar(chars[i + 1]) && i > start))) {
                ++i;
            }
        } else {
            // One code point per token, so "..." gives three. tag depends on this when it judges a
            // mark by its first byte.
            kind = Token::Kind::punctuation;
            ++i;
        }
        tokens_.push_back(Token{NLRange{offsets[start], offsets[i] - offsets[start]}, kind});
    }
}

// The result is for comparing with the word lists only: lowercasing can change the byte length, so
// offsets must come from the token's range.
std::string NLTagger::lowerWord(std::size_t tokenIndex) const {
    const NLRange& r = tokens_[tokenIndex].range;
    return unicode::lowercased(std::string_view(text_).substr(r.location, r.length));
}

// Walks left for a negative direction and right otherwise, and gives a token index. Whitespace is
// skipped, line breaks included, but any mark stops the walk: in "the, dash" the word "dash" has
// no left neighbour. Nothing is returned at either end of the text.
std::optional<std::size_t> NLTagger::neighbourWord(std::size_t tokenIndex, int direction) const {
    std::size_t i = tokenIndex;
    while (true) {
        if (direction < 0) {
            if (i == 0) return std::nullopt;
            --i;
        } else {
            if (i + 1 >= tokens_.size()) return std::nullopt;
            ++i;
        }
        switch (tokens_[i].kind) {
            case Token::Kind::whitespace:
                // Goes on with the enclosing loop, as a switch has no continue of its own.
                continue;
            case Token::Kind::punctuation:
                return std::nullopt;  // a mark ends the context
            case Token::Kind::word:
                return i;
        }
    }
}

// The first matching rule wins, so the order matters: exact lists come before suffixes, which
// keeps "during" a preposition although it ends in "ing". The token must be a word.
NLTag NLTagger::classify(std::size_t tokenIndex) const {
    const std::string word = lowerWord(tokenIndex);
    if (isDigits(word) || numberWords().count(word)) return NLTag::number;
    if (determiners().count(word)) return NLTag::determiner;
    if (pronouns().count(word)) return NLTag::pronoun;
    if (word == "to") return NLTag::particle;
    if (prepositions().count(word)) return NLTag::preposition;
    if (conjunctions().count(word)) return NLTag::conjunction;
    if (auxiliaries().count(word)) return NLTag::verb;
    if (adverbs().count(word)) return NLTag::adverb;
    if (interjections().count(word)) return NLTag::interjection;
    if (commonAdjectives().count(word)) return NLTag::adjective;

    const auto previous = neighbourWord(tokenIndex, -1);
    // Without a left neighbour this stays empty, which matches no list and no suffix, so every
    // context test below fails.
    const std::string before = previous ? lowerWord(*previous) : std::string();

    // Symbol names are settled entirely in this block and never reach the suffix rules. "a dash"
    // is a noun, "to dash" a verb, "period of" a noun through the word after it, and a bare
    // "comma" is otherWord. A name that cannot be a verb, such as "colon" after "they", also ends
    // as otherWord unless "of" follows.
    if (const auto symbol = symbolNames().find(word); symbol != symbolNames().end()) {
        const bool afterNounMaker = determiners().count(before) || prepositions().count(before) ||
                                    commonAdjectives().count(before) || endsWith(before, "'s");
        const bool afterVerbMaker = pronouns().count(before) || auxiliaries().count(before) || before == "to";
        if (symbol->second.noun && afterNounMaker) return NLTag::noun;
        if (symbol->second.verb && afterVerbMaker) return NLTag::verb;
        const auto next = neighbourWord(tokenIndex, 1);
        if (symbol->second.noun && next && lowerWord(*next) == "of") return NLTag::noun;
        return NLTag::otherWord;
    }

    if (endsWith(word, "ly")) return NLTag::adverb;
    if (endsWith(word, "ing") || endsWith(word, "ed") || endsWith(word, "ize") || endsWith(word, "ise")) {
        return NLTag::verb;
    }
    for (std::string_view suffix : {"ous", "ful", "ive", "able", "ible", "less", "ical", "ish"}) {
        if (endsWith(word, suffix)) return NLTag::adjective;
    }
    // Only words without a telling suffix get here, so context decides: "to walk" gives a verb,
    // "the walk" a noun.
    if (pronouns().count(before) || before == "to" || auxiliaries().count(before)) return NLTag::verb;
    return NLTag::noun;
}

// Finds the token that holds the byte at index, which may lie anywhere inside it, and returns its
// full range with the tag. An index at or past the end gives no tag and an empty range at the end,
// which also covers empty text.
NLTagResult NLTagger::tag(std::size_t index, NLTokenUnit unit, NLTagScheme scheme) const {
    if (index >= text_.size()) return {std::nullopt, NLRange{text_.size(), 0}};
    if (unit != NLTokenUnit::word) {
        // Larger units carry no lexical class; the range is the whole string.
        return {std::nullopt, NLRange{0, text_.size()}};
    }
    const auto found = std::find_if(tokens_.begin(), tokens_.end(), [&](const Token& token) {
        return index >= token.range.location && index < token.range.location + token.range.length;
    });
    if (found == tokens_.end()) return {std::nullopt, NLRange{index, 0}};
    // A scheme not named at construction yields no tag but still the token's range, so a caller
    // can step on to the next token. Past this check the scheme has no influence on the result.
    if (std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end())
        return {std::nullopt, found->range};
    const auto tokenIndex = static_cast<std::size_t>(found - tokens_.begin());
    switch (found->kind) {
        case Token::Kind::whitespace: {
            const std::string_view space =
                std::string_view(text_).substr(found->range.location, found->range.length);
            // The first and last newline differ only if there are at least two, so "\n \n" is a
            // paragraph break and a lone "\n" is other whitespace.
            const bool paragraph =
                space.find('\n') != std::string_view::npos && space.find('\n') != space.rfind('\n');
            return {paragraph ? NLTag::paragraphBreak : NLTag::otherWhitespace, found->range};
        }
        case Token::Kind::punctuation: {
            // One byte is enough: in UTF-8 the bytes of a multi-byte character never equal an
            // ASCII one, so a long dash or a curly quote stays otherPunctuation.
            const char c = text_[found->range.location];
            NLTag tag = NLTag::otherPunctuation;
            if (c == '.' || c == '!' || c == '?') tag = NLTag::sentenceTerminator;
            if (c == '(' || c == '[' || c == '{') tag = NLTag::openParenthesis;
            if (c == ')' || c == ']' || c == '}') tag = NLTag::closeParenthesis;
            if (c == '-') tag = NLTag::dash;
            // A straight quote has no direction of its own, so the token before it decides: in say
            // "hi" the first follows a space and opens, the second follows a word and closes.
            // Testing for location 0 first keeps tokenIndex - 1 from wrapping.
            if (c == '"')
                tag = found->range.location == 0 || tokens_[tokenIndex - 1].kind == Token::Kind::whitespace
                          ? NLTag::openQuote
                          : NLTag::closeQuote;
            return {tag, found->range};
        }
        case Token::Kind::word:
            return {classify(tokenIndex), found->range};
    }
    return {std::nullopt, found->range};
}

}  // namespace platform::naturallanguage
