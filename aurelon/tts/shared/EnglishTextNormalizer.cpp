#include "aurelon/tts/shared/EnglishTextNormalizer.h"

#include <array>
#include <cstdint>
#include <vector>

#include "aurelon/tts/shared/SayAsInterpreter.h"
#include "aurelon/tts/shared/SynthesisText.h"
#include "aurelon/tts/shared/VoriTextNormalizer.h"
#include "platform/foundation/Regex.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;
using platform::foundation::Regex;
using synthesis_text::containsNumberCharacter;
using synthesis_text::parseInteger;

// The capture texts of a match: [0] the whole match, then each group; "" for a group that did not
// take part.
using Groups = std::vector<std::string_view>;

struct Expressions {
    Regex romanParenthesized{"(?<!\\p{L})\\(([ivx]{1,7}|[IVX]{1,7})\\)(?![\\p{L}0-9])"};
    // "^" at every line start: a list marker opens a line, or follows ";", ":", "," or "." and one
    // white-space character.
    Regex romanEnumerator{"(^[ \\t]*|[;:,.]\\s)([ivx]{1,7}|[IVX]{1,7})(\\)(?![\\p{L}0-9])|\\.(?=\\s))",
                          Regex::Options{.multiline = true}};
    Regex romanForm{"^(X{0,3})(IX|IV|V?I{0,3})$"};
    // The look-behind and the look-aheads keep a number out of the passes when letters touch it or
    // ".", "," or ":" join it to another digit ("1,234", "A4", "10:30", "1.2.3").
    Regex meridiemTime{
        "(?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\\s*([AaPp])(?:\\.[Mm]\\.?|[Mm])(?![A-Za-z])"};
    Regex decade{"(?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9])"};
    Regex decimal{"(?<![A-Za-z0-9.,:])([0-9]+)\\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])"};
    Regex ordinal{"(?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z])"};
    Regex leadingZero{"(?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])"};
    Regex year{"(?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9])"};
    Regex cardinal{"(?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])"};
};

const Expressions& expressions() {
    static const Expressions compiled;
    return compiled;
}

// The values of the units part of a Roman numeral, by its index in this list.
constexpr std::array<std::string_view, 10> kRomanUnits = {"",  "I",  "II",  "III",  "IV",
                                                          "V", "VI", "VII", "VIII", "IX"};

Groups groupsOf(const Regex::Match& match) {
    Groups groups;
    groups.reserve(match.ranges.size());
    for (const auto& range : match.ranges)
        groups.push_back(range ? match.subject.substr(range->location, range->length) : std::string_view());
    return groups;
}

// Every match of `regex` in `text`, found once before anything changes, replaced by what `transform`
// returns for its groups; a match it returns nothing for stays. The result is built front to back
// from the untouched stretches and the replacements, which gives the same text as editing from the
// last match to the first without moving the rest of the text once per match.
template <class Transform>
std::string apply(const Regex& regex, std::string_view text, Transform&& transform) {
    const auto matches = regex.matches(text);
    if (matches.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t copied = 0;
    for (const auto& match : matches) {
        const Regex::Range range = match.range();
        std::optional<std::string> replacement = transform(groupsOf(match));
        if (!replacement) continue;
        out.append(text.substr(copied, range.location - copied));
        out += *replacement;
        copied = range.location + range.length;
    }
    out.append(text.substr(copied));
    return out;
}

// The interpreter's words with every "-" as a space ("twenty one"), or nothing when they still hold
// a number character: the interpreter hands back what it cannot read.
std::optional<std::string> spell(std::string_view x, std::string_view sayAsClass) {
    std::string words = SayAsInterpreter::interpret(x, sayAsClass);
    for (char& c : words)
        if (c == '-') c = ' ';
    if (containsNumberCharacter(words)) return std::nullopt;
    return words;
}

std::optional<std::string> digitWords(std::string_view digits) {
    std::string words = SayAsInterpreter::interpret(digits, "digits");
    if (containsNumberCharacter(words)) return std::nullopt;
    return words;
}

// ---------------------------------------------------------------------------------------------------
// Roman-numeral list markers.

// 1 to 39, or nothing when the numeral is not in the canonical form.
std::optional<int> romanValue(std::string_view numeral) {
    std::string upper(numeral);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const auto match = expressions().romanForm.firstMatch(upper);
    if (!match) return std::nullopt;
    const std::string units = match->str(2);
    int value = static_cast<int>(match->str(1).size()) * 10;
    for (std::size_t i = 0; i < kRomanUnits.size(); ++i)
        if (kRomanUnits[i] == units) value += static_cast<int>(i);
    if (value <= 0) return std::nullopt;
    return value;
}

// Lower-case "i", or lower-case of two letters or more that are not all "x": "ii", "iv", "xiv", but
// not "v", "x", "xx" or anything upper-case, which are as likely letters or labels.
bool isSelfEvidentEnumerator(std::string_view numeral) {
    for (const char c : numeral)
        if (c >= 'A' && c <= 'Z') return false;
    if (numeral == "i") return true;
    return numeral.size() >= 2 && numeral.find_first_not_of('x') != std::string_view::npos;
}

std::vector<std::string_view> romanEnumeratorMatches(std::string_view text) {
    std::vector<std::string_view> candidates;
    for (const auto& match : expressions().romanParenthesized.matches(text))
        candidates.push_back(groupsOf(match)[1]);
    for (const auto& match : expressions().romanEnumerator.matches(text))
        candidates.push_back(groupsOf(match)[2]);
    return candidates;
}

std::string spellRomanEnumerators(std::string_view text) {
    int valid = 0;
    for (const std::string_view candidate : romanEnumeratorMatches(text))
        if (romanValue(candidate)) ++valid;
    if (valid == 0) return std::string(text);
    const bool several = valid >= 2;
    auto words = [several](std::string_view numeral) -> std::optional<std::string> {
        if (!several && !isSelfEvidentEnumerator(numeral)) return std::nullopt;
        const auto value = romanValue(numeral);
        if (!value) return std::nullopt;
        return spell(std::to_string(*value), "cardinal");
    };
    const std::string parenthesized =
        apply(expressions().romanParenthesized, text, [&](const Groups& g) -> std::optional<std::string> {
            auto spelled = words(g[1]);
            if (!spelled) return std::nullopt;
            return "(" + *spelled + ")";
        });
    return apply(expressions().romanEnumerator, parenthesized,
                 [&](const Groups& g) -> std::optional<std::string> {
                     auto spelled = words(g[2]);
                     if (!spelled) return std::nullopt;
                     return std::string(g[1]) + *spelled + std::string(g[3]);
                 });
}

// ---------------------------------------------------------------------------------------------------
// The numeric passes.

std::optional<std::string> spellMeridiemTime(const Groups& g) {
    auto words = spell(std::string(g[1]) + ":" + std::string(g[2]), "time");
    if (!words) return std::nullopt;
    return *words + ((g[3] == "p" || g[3] == "P") ? " p m" : " a m");
}

std::string pluralizeLastWord(const std::string& s) {
    const auto pieces = synthesis_text::splitDroppingEmpty(s, ' ');
    if (pieces.empty()) return s;
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) out += ' ';
        if (i + 1 < pieces.size()) {
            out += pieces[i];
        } else if (pieces[i].back() == 'y') {
            out += pieces[i].substr(0, pieces[i].size() - 1);
            out += "ies";
        } else {
            out += pieces[i];
            out += 's';
        }
    }
    return out;
}

std::optional<std::string> spellDecade(const Groups& g) {
    const std::string_view digits = g[1];
    if (digits.back() != '0' || parseInteger(digits) == 0) return std::nullopt;
    const auto words = spell(digits, digits.size() == 4 ? "year" : "cardinal");
    if (!words || words->empty()) return std::nullopt;
    return pluralizeLastWord(*words);
}

std::optional<std::string> spellDecimal(const Groups& g) {
    const auto whole = spell(g[1], "cardinal");
    const auto fraction = digitWords(g[2]);
    if (!whole || !fraction) return std::nullopt;
    return *whole + " point " + *fraction;
}

std::optional<std::string> spellOrdinal(const Groups& g) {
    const auto value = parseInteger(g[1]);
    if (!value) return std::nullopt;
    const std::int64_t lastTwo = *value % 100;
    const std::int64_t last = *value % 10;
    std::string_view expected = "th";
    if (lastTwo < 11 || lastTwo > 13) {
        if (last == 1) expected = "st";
        if (last == 2) expected = "nd";
        if (last == 3) expected = "rd";
    }
    if (g[2] != expected) return std::nullopt;  // the pattern only takes lower-case suffixes
    return spell(g[1], "ordinal");
}

std::optional<std::string> spellYear(const Groups& g) {
    const auto value = parseInteger(g[1]);
    if (!value || *value < 1000 || *value > 2099) return std::nullopt;
    return spell(g[1], "year");
}

std::string spellNumericForms(std::string_view text) {
    const Expressions& e = expressions();
    std::string out = apply(e.meridiemTime, text, spellMeridiemTime);
    out = apply(e.decade, out, spellDecade);
    out = apply(e.decimal, out, spellDecimal);
    out = apply(e.ordinal, out, spellOrdinal);
    out = apply(e.leadingZero, out, [](const Groups& g) { return digitWords(g[1]); });
    out = apply(e.year, out, spellYear);
    return apply(e.cardinal, out, [](const Groups& g) { return spell(g[1], "cardinal"); });
}

}  // namespace

std::optional<std::string> EnglishTextNormalizer::libraryRewrite(std::string_view text) {
    return VoriTextNormalizer::rewrite(text, VoriTextNormalizer::Language::english);
}

std::string EnglishTextNormalizer::normalizeForFrontend(std::string_view text) {
    return normalizeForFrontend(text, libraryRewrite);
}

std::string EnglishTextNormalizer::normalizeForFrontend(std::string_view text,
                                                        const LibraryRewrite& library) {
    const std::string listed = spellRomanEnumerators(unicode::validUtf8(text));
    if (auto rewritten = library(listed)) {
        // Equal means canonically equivalent: a library answer that only recomposes accents has not
        // read anything, so the passes still run.
        if (!unicode::canonicallyEquivalent(*rewritten, listed)) return unicode::validUtf8(*rewritten);
    }
    return spellNumericForms(listed);
}

}  // namespace aurelon
