#include "voxtil/cleanup/RuleTidy.h"

#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/foundation/Unicode.h"
#include "voxtil/cleanup/CharacterClass.h"

namespace voxtil {

namespace unicode = platform::foundation::unicode;
using platform::foundation::Regex;

namespace {

// A term must match as a whole word or phrase: no letter or digit may touch it on either side.
constexpr std::string_view boundaryBefore = "(?<![\\p{L}\\p{N}])";
constexpr std::string_view boundaryAfter = "(?![\\p{L}\\p{N}])";

// The text as a pattern that matches it literally.
std::string escapedPattern(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        switch (c) {
            case '\\':
            case '^':
            case '$':
            case '.':
            case '|':
            case '?':
            case '*':
            case '+':
            case '(':
            case ')':
            case '[':
            case ']':
            case '{':
            case '}':
            case '#':
            case '-':
            case '&':
            case '~':
                out += '\\';
                break;
            default:
                break;
        }
        out += c;
    }
    return out;
}

// The text as a replacement template that inserts it as it is: "$" and "\" lose their meaning.
std::string escapedTemplate(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        if (c == '\\' || c == '$') out += '\\';
        out += c;
    }
    return out;
}

std::string wholeWordPattern(std::string_view literal) {
    std::string pattern;
    pattern.reserve(boundaryBefore.size() + literal.size() * 2 + boundaryAfter.size());
    pattern += boundaryBefore;
    pattern += escapedPattern(literal);
    pattern += boundaryAfter;
    return pattern;
}

std::optional<RuleTidy::Rule> wholeWordRule(std::string_view heard, std::string_view wanted) {
    try {
        Regex::Options options;
        options.caseInsensitive = true;
        Regex pattern(wholeWordPattern(heard), options);
        // A wanted text that holds what it replaces ("Jon => Jon Smith") would grow again at every
        // tidy of text it already stands in: the finish tidies the assembled pieces a second time,
        // and a line written twice in the dictionary is a second rule. Where the wanted text already
        // stands, the rule takes it whole (tried first at each place) and writes it once more in its
        // own spelling, so the rule gives the same text however often it runs.
        const auto inside = pattern.firstMatch(wanted);
        if (inside && inside->range().length < wanted.size()) {
            std::string either(boundaryBefore);
            either += "(?:";
            either += escapedPattern(wanted);
            either += '|';
            either += escapedPattern(heard);
            either += ')';
            either += boundaryAfter;
            pattern = Regex(either, options);
        }
        return RuleTidy::Rule{std::move(pattern), escapedTemplate(wanted), wanted.size()};
    } catch (const std::invalid_argument&) {
        // A term that makes no valid pattern simply gets no rule.
        return std::nullopt;
    }
}

bool containsUppercase(const std::vector<std::string>& characters, std::size_t from) {
    for (std::size_t i = from; i < characters.size(); ++i) {
        if (characters::isUppercase(characters[i])) return true;
    }
    return false;
}

bool isAbbreviation(const std::string& word) {
    static const std::array<std::string_view, 4> abbreviations = {"e.g", "i.e", "vs", "etc"};
    for (std::string_view abbreviation : abbreviations) {
        if (word == abbreviation) return true;
    }
    return false;
}

// Capitalises the first letter of the text and of every sentence, one walk over the characters.
std::string capitaliseSentences(const std::string& text) {
    const std::vector<std::string> chars = unicode::graphemes(text);
    std::string out;
    out.reserve(text.size() + 8);
    bool capitaliseNext = true;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        if (characters::isLetter(c)) {
            out += capitaliseNext ? unicode::uppercased(c) : c;
            capitaliseNext = false;
        } else if (characters::isNumber(c)) {
            out += c;
            capitaliseNext = false;
        } else if (c == "." || c == "!" || c == "?") {
            out += c;
            const bool atBreak = i + 1 == chars.size() || characters::isWhitespace(chars[i + 1]);
            if (atBreak && !capitaliseNext) {
                std::size_t start = i;
                while (start > 0 && !characters::isWhitespace(chars[start - 1])) --start;
                std::string word;
                for (std::size_t k = start; k < i; ++k) word += chars[k];
                capitaliseNext = !isAbbreviation(unicode::lowercased(word));
            }
        } else {
            out += c;
        }
    }
    return out;
}

bool isOpening(std::string_view c) {
    static const std::array<std::string_view, 7> openings = {"(", "[", "{", "\"", "'", "\u201C", "\u2018"};
    for (std::string_view opening : openings) {
        if (c == opening) return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<const RuleTidy::DictionaryRules> RuleTidy::compile(const UserDictionary& dictionary) {
    auto rules = std::make_shared<DictionaryRules>();
    rules->dictionary = dictionary;
    for (const auto& term : dictionary.terms) {
        if (!containsUppercase(unicode::graphemes(term.text), 0)) continue;
        if (auto rule = wholeWordRule(term.text, term.text)) rules->terms.push_back(std::move(*rule));
    }
    for (const auto& replacement : dictionary.replacements) {
        if (auto rule = wholeWordRule(replacement.heard, replacement.wanted))
            rules->replacements.push_back(std::move(*rule));
    }
    return rules;
}

RuleTidy::RuleTidy(const UserDictionary& dictionary, const std::vector<std::string>& screenTerms)
    : RuleTidy(compile(dictionary), screenTerms, nullptr) {}

RuleTidy::RuleTidy(std::shared_ptr<const DictionaryRules> dictionaryRules,
                   const std::vector<std::string>& screenTerms, std::nullptr_t)
    : dictionary_(std::move(dictionaryRules)) {
    for (const auto& term : screenTerms) {
        // A capital at the start alone is any sentence's first word; only an inner capital
        // ("McAllister", "DevOps") marks a spelling worth restoring.
        if (!containsUppercase(unicode::graphemes(term), 1)) continue;
        if (auto rule = wholeWordRule(term, term)) screenTerms_.push_back(std::move(*rule));
    }
}

std::vector<RuleTidy::Rule> RuleTidy::replacements() const {
    std::vector<Rule> all = dictionary_->terms;
    all.insert(all.end(), screenTerms_.begin(), screenTerms_.end());
    all.insert(all.end(), dictionary_->replacements.begin(), dictionary_->replacements.end());
    return all;
}

std::string RuleTidy::clean(const std::string& text) const {
    std::string result = unicode::trimmed(text);
    if (result.empty()) return result;
    static const Regex spaces(" {2,}");
    result = spaces.replaceAll(result, " ");
    result = repairFillerRemoval(result);
    for (const auto* group : {&dictionary_->terms, &screenTerms_, &dictionary_->replacements})
        for (const auto& rule : *group) {
            if (!fitsWithin(rule, result, maxTextBytes)) continue;
            result = rule.pattern.replaceAll(result, rule.replacement);
        }
    return result;
}

bool RuleTidy::fitsWithin(const Rule& rule, const std::string& text, std::size_t limit) {
    // Matches never overlap and each takes at least one byte, which bounds the result without a
    // search; only a text that is already long, or a long replacement, needs its matches counted.
    std::size_t grown = 0, bound = 0;
    if (rule.written <= 1) return true;
    if (!__builtin_mul_overflow(text.size(), rule.written - 1, &grown) &&
        !__builtin_add_overflow(text.size(), grown, &bound) && bound <= limit)
        return true;
    std::size_t size = text.size();
    for (const auto& match : rule.pattern.matches(text)) size = size - match.range().length + rule.written;
    // A rule that shortens the text, or keeps its size, is always applied.
    return size <= limit || size <= text.size();
}

std::string RuleTidy::repairFillerRemoval(const std::string& text) {
    static const Regex commaAfterJoiner(
        "\\b(and|or|but|because|that|to|the|a|an|should|would|could|will|can|is|are|was|were), ");
    static const Regex leadingComma("^[,;] *");
    std::string result = commaAfterJoiner.replaceAll(text, "$1 ");
    for (std::size_t at = result.find(" ,"); at != std::string::npos; at = result.find(" ,", at)) {
        result.erase(at, 1);
    }
    result = leadingComma.replaceAll(result, "");
    return capitaliseSentences(result);
}

const std::unordered_set<std::string>& RuleTidy::sentenceStarters() {
    static const std::unordered_set<std::string> starters = {
        "the",   "a",     "an",     "and",   "but",  "or",    "so",     "because", "then",  "that",  "this",
        "these", "those", "it",     "its",   "we",   "you",   "he",     "she",     "they",  "to",    "of",
        "in",    "on",    "at",     "for",   "with", "from",  "by",     "as",      "if",    "when",  "while",
        "which", "who",   "what",   "where", "how",  "is",    "are",    "was",     "were",  "will",  "would",
        "can",   "could", "should", "also",  "not",  "no",    "yes",    "my",      "our",   "your",  "their",
        "his",   "her",   "there",  "here",  "just", "maybe", "please", "let",     "after", "before"};
    return starters;
}

std::string RuleTidy::lowercasingLeadingStarter(const std::string& text) {
    const std::vector<std::string> chars = unicode::graphemes(text);
    std::size_t runBytes = 0;
    for (const auto& c : chars) {
        if (!characters::isLetter(c)) break;
        runBytes += c.size();
    }
    if (runBytes == 0) return text;
    const std::string run = text.substr(0, runBytes);
    if (run == "I") return text;
    const std::string lowered = unicode::lowercased(run);
    if (sentenceStarters().count(lowered) == 0) return text;
    return lowered + text.substr(runBytes);
}

std::string RuleTidy::fit(const std::string& text, const FieldContext& context) const {
    if (text.empty()) return text;
    if (!context.textBefore) return text + " ";
    const std::string& before = *context.textBefore;
    if (before.empty()) return text;
    const std::vector<std::string> chars = unicode::graphemes(before);
    const std::string& last = chars.back();
    if (characters::isNewline(last)) return text;

    std::string result = text;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
        if (characters::isWhitespace(*it)) continue;
        // After a word, a number or ",;:" the dictation goes on with the sentence already there.
        if (characters::isAlphanumeric(*it) || *it == "," || *it == ";" || *it == ":") {
            result = lowercasingLeadingStarter(result);
        }
        break;
    }
    if (characters::isWhitespace(last) || isOpening(last)) return result;
    std::string spaced;
    spaced.reserve(result.size() + 1);
    spaced += ' ';
    spaced += result;
    return spaced;
}

TextPolisherFactory RuleTidy::factory() {
    // The last dictionary's rules; the dictionary is read again at every key press, so an equal value
    // is the common case.
    struct Cache {
        std::mutex mutex;
        std::shared_ptr<const DictionaryRules> rules;
    };
    auto cache = std::make_shared<Cache>();
    return [cache](const UserDictionary& dictionary, const std::vector<std::string>& screenTerms) {
        std::shared_ptr<const DictionaryRules> rules;
        {
            std::lock_guard lock(cache->mutex);
            if (!cache->rules || !(cache->rules->dictionary == dictionary))
                cache->rules = compile(dictionary);
            rules = cache->rules;
        }
        return std::shared_ptr<const TextPolisher>(
            std::make_shared<const RuleTidy>(rules, screenTerms, nullptr));
    };
}

}  // namespace voxtil
